// Text injection on Windows through the stand-in clipboard and input calls:
// the verified write, Control+V as four key events, and the clipboard given
// back (or emptied) afterwards.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace zephra::platform::win_text_inject
