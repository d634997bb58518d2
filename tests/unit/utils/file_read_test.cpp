#include "app/utils/file_read.h"

#include <gtest/gtest.h>

#include "support/fifo_guard.h"
#include "support/temp_home.h"

#include <sys/stat.h>

namespace fs = std::filesystem;
namespace utils = zephra::utils;
using State = utils::FileRead::State;

// What each kind of path reads as; a FIFO with no writer is refused at once
// instead of waiting for one.
TEST(ReadWholeFile, KindsOfPath) {
    zephra::test::TempDir dir("file_read");
    zephra::test::write_file(dir / "plain", "bytes");
    fs::create_directory(dir / "folder");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    struct Case {
        fs::path path;
        State state;
        std::string bytes;
    };
    const Case cases[] = {
        {dir / "plain", State::ok, "bytes"},
        {dir / "absent", State::missing, ""},
        {dir / "plain" / "below", State::missing, ""},
        {dir / "folder", State::unreadable, ""},
        {dir / "fifo", State::not_regular, ""},
        {"/dev/null", State::not_regular, ""},
    };
    for (const auto& c : cases) {
        utils::FileRead r;
        ASSERT_TRUE(zephra::test::finishes_despite_fifo(dir / "fifo", [&] { r = utils::read_whole_file(c.path); }))
            << c.path;
        EXPECT_EQ(r.state, c.state) << c.path;
        EXPECT_EQ(r.bytes, c.bytes) << c.path;
        if (c.state == State::not_regular) {
            EXPECT_EQ(r.error, "not a regular file");
        }
    }
    // A size limit still applies to regular files.
    EXPECT_EQ(utils::read_whole_file(dir / "plain", 4).state, State::unreadable);
}
