// The macOS branches of the main window's arrangement actions and of the
// close-button switch, through the stand-in AppKit windows: native calls
// when the window is found, the toolkit path when not, and the saved
// close-button state.
#include <gtest/gtest.h>

#include <QWindow>

#include "app/platform/mac/mac_api.h"
#include "app/platform/mac/mac_window_actions.h"
#include "ui/platform_window.h"

namespace zephra::platform::mac_window_actions {
namespace {

using namespace mac_api;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

class MacWindowActionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        standin_native_reset();
        view = static_cast<std::uintptr_t>(window.winId());
        standin_add_window(view, StandinWindow{});
    }
    std::string v() const { return std::to_string(view); }
    QWindow window;
    ui::PlatformWindow handle{&window};
    std::uintptr_t view = 0;
};

TEST_F(MacWindowActionsTest, NativeWindowGetsTheAppKitActions) {
    EXPECT_TRUE(zoom_window(&handle));
    EXPECT_TRUE(center_window(&handle));
    EXPECT_TRUE(enter_full_screen(&handle));
    EXPECT_TRUE(minimize_window(&handle));
    EXPECT_TRUE(fill_window(&handle));
    EXPECT_EQ(standin_native_calls(),
              (std::vector<std::string>{"zoom " + v(), "center " + v(), "toggleFullScreen " + v(),
                                        "miniaturize " + v(), "setFrame " + v() + " 1440 875 1 1"}));
}

TEST_F(MacWindowActionsTest, FillUsesTheMainScreenWhenTheWindowHasNone) {
    StandinWindow w;
    w.has_screen = false;
    standin_add_window(view, w);
    EXPECT_TRUE(fill_window(&handle));
    EXPECT_EQ(standin_native_calls().back(), "setFrame " + v() + " 1920 1055 1 1");
    // No screen at all: the toolkit path, which finds the offscreen one.
    standin_set_main_screen(false);
    EXPECT_TRUE(fill_window(&handle));
    for (const auto& c : standin_native_calls()) EXPECT_EQ(c.find("setFrame"), std::string::npos) << c;
}

TEST_F(MacWindowActionsTest, WindowWithoutAppKitWindowTakesTheToolkitPath) {
    QWindow other;  // its view has no AppKit window
    ui::PlatformWindow other_handle{&other};
    EXPECT_TRUE(zoom_window(&other_handle));
    EXPECT_TRUE(other.windowStates() & Qt::WindowMaximized);
    EXPECT_TRUE(zoom_window(&other_handle));
    EXPECT_FALSE(other.windowStates() & Qt::WindowMaximized);
    EXPECT_TRUE(enter_full_screen(&other_handle));
    EXPECT_TRUE(other.windowStates() & Qt::WindowFullScreen);
    EXPECT_TRUE(minimize_window(&other_handle));  // leaves full screen, then minimises
    EXPECT_TRUE(other.windowStates() & Qt::WindowMinimized);
    EXPECT_FALSE(other.windowStates() & Qt::WindowFullScreen);
    EXPECT_TRUE(minimize_window(&other_handle));  // already minimised: nothing more
    EXPECT_TRUE(standin_native_calls().empty());
}

TEST_F(MacWindowActionsTest, CloseButtonStateFromBeforeTheFirstDisableComesBack) {
    struct Case {
        bool enabled, hidden;
    } cases[] = {{true, false}, {false, false}, {true, true}, {false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.enabled) + std::to_string(c.hidden));
        StandinWindow w;
        w.close_enabled = c.enabled;
        w.close_hidden = c.hidden;
        standin_add_window(view, w);
        EXPECT_TRUE(_mac_set_close_button(&handle, false));
        EXPECT_TRUE(_mac_set_close_button(&handle, false));
        EXPECT_FALSE(standin_window(view).close_enabled);
        EXPECT_TRUE(standin_window(view).close_hidden);
        EXPECT_EQ(saved_close_button_count(), 1);
        EXPECT_TRUE(_mac_set_close_button(&handle, true));
        EXPECT_EQ(standin_window(view).close_enabled, c.enabled);
        EXPECT_EQ(standin_window(view).close_hidden, c.hidden);
        EXPECT_EQ(saved_close_button_count(), 0);
    }
}

TEST_F(MacWindowActionsTest, EnablingANeverDisabledButtonShowsIt) {
    StandinWindow w;
    w.close_enabled = false;
    w.close_hidden = true;
    standin_add_window(view, w);
    EXPECT_TRUE(_mac_set_close_button(&handle, true));
    EXPECT_TRUE(standin_window(view).close_enabled);
    EXPECT_FALSE(standin_window(view).close_hidden);
}

TEST_F(MacWindowActionsTest, CloseButtonFailuresAnswerFalse) {
    CaptureStderr();
    EXPECT_FALSE(_mac_set_close_button(nullptr, false));
    QWindow other;
    ui::PlatformWindow other_handle{&other};
    EXPECT_FALSE(_mac_set_close_button(&other_handle, false));
    StandinWindow w;
    w.has_close_button = false;
    standin_add_window(view, w);
    EXPECT_FALSE(_mac_set_close_button(&handle, false));
    EXPECT_EQ(GetCapturedStderr(), "");  // none of these is worth a line

    standin_add_window(view, StandinWindow{});
    standin_fail_call("standardWindowButton", "window is gone");
    CaptureStderr();
    EXPECT_FALSE(_mac_set_close_button(&handle, false));
    EXPECT_EQ(GetCapturedStderr(), "[pane_shutter] NSWindow close button: window is gone\n");
    standin_missing_framework("AppKit", "no bridge");
    CaptureStderr();
    EXPECT_FALSE(_mac_set_close_button(&handle, false));
    EXPECT_EQ(GetCapturedStderr(), "[pane_shutter] AppKit bridge unavailable: no bridge\n");
}

}  // namespace
}  // namespace zephra::platform::mac_window_actions
