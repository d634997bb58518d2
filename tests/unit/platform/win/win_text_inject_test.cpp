// Text injection on Windows through the stand-in clipboard and input calls:
// the verified write, Control+V as four key events, and the clipboard given
// back (or its own text emptied) afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "app/platform/win/win_api.h"
#include "app/platform/win/win_text_inject.h"

namespace zephra::platform::win_text_inject {
namespace {

using namespace win_api;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

std::vector<std::string> sent_keys() {
    std::vector<std::string> out;
    for (const auto& s : standin_sent_inputs()) {
        EXPECT_EQ(s.input.type, INPUT_KEYBOARD);
        EXPECT_EQ(s.size, static_cast<int>(sizeof(INPUT)));
        out.push_back(std::to_string(s.input.u.ki.wVk) + ((s.input.u.ki.dwFlags & KEYEVENTF_KEYUP) ? " up" : " down"));
    }
    return out;
}

class WinTextInjectTest : public ::testing::Test {
protected:
    void SetUp() override {
        standin_windows_reset();
        standin_set_monitors({});
        standin_set_clipboard(std::nullopt);
        set_sleeper_for_tests([](double) {});
    }
};

TEST_F(WinTextInjectTest, PastesWithControlVAndGivesTheOldClipboardBack) {
    standin_set_clipboard("old text");
    CaptureStderr();
    EXPECT_TRUE(paste_text_at_focus("h\u00E9llo \u4E16\u754C\r\n\u200B"));
    const std::string log = GetCapturedStderr();
    EXPECT_NE(log.find("[clipboard_paste] inject (9 chars)\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("llo"), std::string::npos);
    EXPECT_EQ(sent_keys(), (std::vector<std::string>{"17 down", "86 down", "86 up", "17 up"}));
    EXPECT_EQ(standin_clipboard(), std::optional<std::string>("old text"));
    // The text written was the normalised one.
    const auto calls = standin_window_calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "SetClipboardData"), 2);
}

TEST_F(WinTextInjectTest, ClipboardWithoutTextIsEmptiedAfterwards) {
    EXPECT_TRUE(paste_text_at_focus("password"));
    EXPECT_EQ(standin_clipboard(), std::nullopt);
}

TEST_F(WinTextInjectTest, WriteRetriesUntilTheClipboardTakesIt) {
    standin_fail_clipboard_writes(2);
    CaptureStderr();
    EXPECT_TRUE(write_clipboard_verified("abc"));
    EXPECT_NE(GetCapturedStderr().find("clipboard write OK via generic (3 chars, attempt 3)"), std::string::npos);
}

TEST_F(WinTextInjectTest, UnconfirmedWritePressesNoKeyAndRestores) {
    standin_set_clipboard("kept");
    standin_fail_clipboard_writes(1 << 30);
    CaptureStderr();
    EXPECT_FALSE(paste_text_at_focus("new"));
    EXPECT_NE(GetCapturedStderr().find("CLIPBOARD WRITE FAILED \u2014 will not paste. intended (3 chars); system "
                                       "still has 4 chars"),
              std::string::npos);
    EXPECT_TRUE(sent_keys().empty());
    EXPECT_EQ(standin_clipboard(), std::optional<std::string>("kept"));
}

TEST_F(WinTextInjectTest, EmptyOrZeroWidthTextIsNotPasted) {
    EXPECT_FALSE(paste_text_at_focus(""));
    EXPECT_FALSE(paste_text_at_focus("\u200B\u2060"));
    EXPECT_TRUE(sent_keys().empty());
}

int count_of(const std::vector<std::string>& calls, const std::string& name) {
    return static_cast<int>(std::count(calls.begin(), calls.end(), name));
}

// A clipboard holding a picture and no text: the call's own text, once
// written, is emptied again; what it did not write stays as it was.
TEST_F(WinTextInjectTest, ClipboardWithoutTextKeepsWhatTheCallDidNotWrite) {
    struct Case {
        const char* name;
        std::string text;
        int failing_writes;
        bool changed_after_the_key;  // another program copies a picture meanwhile
        bool pasted;
        std::optional<std::string> other_after;
        int empties;
    };
    const Case cases[] = {
        {"zero-width text writes nothing", "\u200B", 0, false, false, "picture", 0},
        {"an unconfirmed write", "abc", 1 << 30, false, false, "picture", 0},
        {"a paste over the picture", "secret", 0, false, true, std::nullopt, 1},
        {"a later copy by another program", "secret", 0, true, true, "later picture", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        standin_set_clipboard(std::nullopt);
        standin_set_clipboard_other("picture");
        standin_fail_clipboard_writes(c.failing_writes);
        standin_window_calls();
        standin_set_monitors({});
        set_sleeper_for_tests([&](double) {
            if (c.changed_after_the_key && !sent_keys().empty()) {
                standin_set_clipboard(std::nullopt);
                standin_set_clipboard_other("later picture");
            }
        });
        testing::internal::CaptureStderr();
        EXPECT_EQ(paste_text_at_focus(c.text), c.pasted);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(standin_clipboard(), std::nullopt);
        EXPECT_EQ(standin_clipboard_other(), c.other_after);
        EXPECT_EQ(count_of(standin_window_calls(), "EmptyClipboard"), c.empties);
        EXPECT_EQ(log.find("could not be read"), std::string::npos) << log;
    }
}

// The pauses the call makes before its text is on the clipboard.
struct PausesBeforeTheWrite {
    explicit PausesBeforeTheWrite(std::string text, std::function<void()> then = {})
        : written(std::move(text)), once_written(std::move(then)) {}
    std::string written;
    std::function<void()> once_written;  // called once the text is there
    std::vector<double> pauses;
    bool seen = false;
    void install() {
        set_sleeper_for_tests([this](double s) {
            if (!seen && standin_clipboard() == written) {
                seen = true;
                if (once_written) once_written();
            }
            if (!seen) pauses.push_back(s);
        });
    }
};

// A clipboard another program holds open while the call reads it is read
// again, 0.05 s apart, until it can be read.
TEST_F(WinTextInjectTest, ClipboardHeldOpenAtTheStartIsReadAgain) {
    PausesBeforeTheWrite sleeper("typed");
    sleeper.install();
    standin_set_clipboard("the user's text");
    standin_fail_clipboard_reads(3);
    CaptureStderr();
    EXPECT_TRUE(paste_text_at_focus("typed"));
    EXPECT_EQ(GetCapturedStderr().find("could not be read"), std::string::npos);
    EXPECT_EQ(sleeper.pauses, std::vector<double>(3, 0.05));
    EXPECT_EQ(standin_clipboard(), std::optional<std::string>("the user's text"));
}

// One that stays unreadable (for 0.5 s): nothing is written back, since
// nothing is known to write, the call's own text is emptied again, and one
// line says so. A call that wrote nothing touches nothing and says nothing.
TEST_F(WinTextInjectTest, ClipboardThatStaysUnreadableIsNotGuessedAt) {
    PausesBeforeTheWrite sleeper("typed");
    sleeper.install();
    standin_set_clipboard("unseen text");
    standin_fail_clipboard_reads(1 << 30);
    CaptureStderr();
    EXPECT_FALSE(paste_text_at_focus("\u2060\u200D"));
    EXPECT_EQ(GetCapturedStderr(), "[clipboard_paste] inject (0 chars)\n");
    EXPECT_EQ(standin_clipboard(), std::optional<std::string>("unseen text"));
    EXPECT_TRUE(standin_window_calls().empty());
    EXPECT_EQ(sleeper.pauses, std::vector<double>(10, 0.05));

    // Readable again once the text is written (the holder let go just then).
    sleeper = PausesBeforeTheWrite("typed", [] { standin_fail_clipboard_reads(0); });
    CaptureStderr();
    EXPECT_TRUE(paste_text_at_focus("typed"));
    const std::string log = GetCapturedStderr();
    EXPECT_EQ(sleeper.pauses, std::vector<double>(10, 0.05));
    EXPECT_NE(log.find("[clipboard_paste] the clipboard could not be read before the paste; its earlier content "
                       "could not be kept\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("unseen"), std::string::npos) << log;
    EXPECT_EQ(standin_clipboard(), std::nullopt);
    const auto calls = standin_window_calls();
    EXPECT_EQ(count_of(calls, "SetClipboardData"), 1);
    EXPECT_EQ(count_of(calls, "EmptyClipboard"), 1);
}

}  // namespace
}  // namespace zephra::platform::win_text_inject
