// The explanation popup's foreground hand-over on real windows: another
// thread's window has the foreground, and the popup takes it.
#include <gtest/gtest.h>

#include "app/platform/win/win_popup.h"
#include "win_fixtures.h"

namespace zephra::platform::win {
namespace {

using wintest::ProbeOptions;
using wintest::ProbeWindow;
using wintest::wait_until;

WindowHandle* popup_window(HWND h) { return reinterpret_cast<WindowHandle*>(h); }

TEST(PopupForeground, ThePopupTakesTheForegroundFromAnotherThreadsWindow) {
    ProbeWindow front;
    ProbeWindow popup({.x = 500, .y = 300});
    ASSERT_TRUE(front.hwnd());
    ASSERT_TRUE(popup.hwnd());
    ASSERT_TRUE(front.activate());
    ASSERT_TRUE(wait_until([&] { return GetForegroundWindow() == front.hwnd(); }));

    force_foreground(popup_window(popup.hwnd()));
    EXPECT_TRUE(wait_until([&] { return GetForegroundWindow() == popup.hwnd(); }));
    // Already in front: nothing changes.
    force_foreground(popup_window(popup.hwnd()));
    EXPECT_EQ(GetForegroundWindow(), popup.hwnd());
    force_foreground(nullptr);
    EXPECT_EQ(GetForegroundWindow(), popup.hwnd());
}

}  // namespace
}  // namespace zephra::platform::win
