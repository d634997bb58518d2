// Where recordings live and the cancel check every recording stage shares.
#include "app/data/recordings.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace zephra::recordings {
namespace {

TEST(Recordings, CancelCheckAnswersThrowsOrLetsThrough) {
    struct Case {
        const char* name;
        CancelCheck check;
        bool cancels;
    };
    const Case cases[] = {
        {"no check", nullptr, false},
        {"answers false", [] { return false; }, false},
        {"answers true", [] { return true; }, true},
        {"fails to answer", []() -> bool { throw std::runtime_error("window gone"); }, false},
        {"raises the cancellation itself", []() -> bool { throw RecordingCancelled(); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.cancels) {
            EXPECT_THROW(_check_cancelled(c.check), RecordingCancelled);
        } else {
            EXPECT_NO_THROW(_check_cancelled(c.check));
        }
    }
}

TEST(Recordings, FolderOfARecordingFollowsBaseThenOverrideThenRoot) {
    set_RECORDINGS_DIR(std::nullopt);
    EXPECT_EQ(recording_dir("12345", std::string("/tmp/base")), "/tmp/base/rec_12345");
    set_RECORDINGS_DIR(std::string("/tmp/override"));
    EXPECT_EQ(recording_dir("7"), "/tmp/override/rec_7");
    EXPECT_EQ(recording_dir("7", std::string("")), "/tmp/override/rec_7");
    set_RECORDINGS_DIR(std::nullopt);
    EXPECT_EQ(original_dir("/tmp/base/rec_1"), "/tmp/base/rec_1/original");
}

}  // namespace
}  // namespace zephra::recordings
