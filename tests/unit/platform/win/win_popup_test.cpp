// The explanation popup's Windows calls through the recording stand-ins:
// the foreground hand-over (with the other thread's input attached only for
// the moment) and the system shadow switched off.
#include <gtest/gtest.h>

#include <QWindow>

#include "app/platform/win/win_impl.h"
#include "app/platform/win/win_popup.h"
#include "ui/platform_window.h"

namespace zephra::platform::win {
namespace {

using namespace win_api;

std::vector<std::string> foreground_calls() {
    std::vector<std::string> out;
    for (const std::string& c : standin_window_calls())
        if (c.rfind("GetForegroundWindow", 0) == 0 || c.rfind("GetWindowThreadProcessId", 0) == 0 ||
            c.rfind("AttachThreadInput", 0) == 0 || c.rfind("BringWindowToTop", 0) == 0 ||
            c.rfind("SetForegroundWindow", 0) == 0)
            out.push_back(c);
    return out;
}

class PopupCalls : public ::testing::Test {
protected:
    void SetUp() override {
        standin_windows_reset();
        h = _hwnd_of(&handle);
        ASSERT_NE(h, 0u);
        gui = std::to_string(current_thread_id());
    }
    void TearDown() override { standin_windows_reset(); }
    QWindow window;
    ui::PlatformWindow handle{&window};
    Hwnd h = 0;
    std::string gui;
};

TEST_F(PopupCalls, TheForegroundIsTakenWithTheOtherThreadsInputAttachedForTheMoment) {
    const std::string popup = std::to_string(h);
    struct Case {
        const char* name;
        Hwnd front;
        std::uint32_t front_thread;
        std::vector<std::string> calls;
    };
    const std::uint32_t own = current_thread_id();
    const Case cases[] = {
        {"another thread's window in front", 4242, 77,
         {"GetForegroundWindow", "GetWindowThreadProcessId 4242", "AttachThreadInput 77 " + gui + " 1",
          "BringWindowToTop " + popup, "SetForegroundWindow " + popup, "AttachThreadInput 77 " + gui + " 0"}},
        {"a window of this thread in front", 4343, own,
         {"GetForegroundWindow", "GetWindowThreadProcessId 4343", "BringWindowToTop " + popup,
          "SetForegroundWindow " + popup}},
        {"no window in front", 0, 0, {"GetForegroundWindow", "BringWindowToTop " + popup, "SetForegroundWindow " + popup}},
        {"the popup in front already", h, own, {"GetForegroundWindow"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        standin_set_foreground(c.front, c.front_thread);
        standin_window_calls();
        force_foreground(&handle);
        EXPECT_EQ(foreground_calls(), c.calls);
        EXPECT_EQ(standin_foreground(), h);
    }
    force_foreground(nullptr);
    EXPECT_TRUE(foreground_calls().empty());
}

TEST_F(PopupCalls, AFailedHandOverIsPrintedAndTheInputDetachedAgain) {
    standin_set_foreground(4242, 77);
    standin_make_unreachable("SetForegroundWindow");
    standin_window_calls();
    testing::internal::CaptureStdout();
    force_foreground(&handle);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[ExplainDialog] _force_foreground failed: SetForegroundWindow is not exported"),
              std::string::npos)
        << out;
    const auto calls = foreground_calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), "AttachThreadInput 77 " + gui + " 0");
}

TEST_F(PopupCalls, TheShadowAndCornerRoundingAreSwitchedOffAndARefusalIsPrinted) {
    standin_refuse_dwm_attribute(2);
    testing::internal::CaptureStdout();
    disable_native_shadow(&handle);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(standin_dwm_attributes(h), (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{33u, 1u}}));
    EXPECT_NE(out.find("[ExplainDialog] DwmSetWindowAttribute failed: 0x80070057"), std::string::npos) << out;
    standin_windows_reset();
    disable_native_shadow(&handle);
    EXPECT_EQ(standin_dwm_attributes(h), (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{2u, 1u}, {33u, 1u}}));
}

}  // namespace
}  // namespace zephra::platform::win
