// Desktop control takes the system's carrier: on Windows user32 (set-up
// asks for DPI awareness, a click places the cursor and sends the button
// records), on macOS Quartz (a click posts the move, press and release).
#include <gtest/gtest.h>

#include "app/platform/mac/mac_api.h"
#include "app/platform/win/win_api.h"
#include "app/tools/desktop/desk_control.h"
#include "app/tools/desktop/desk_control_p.h"

namespace zephra::tools::desk_control {
namespace {

namespace api = platform::win_api;

TEST(DeskControlOnWindows, SetUpTakesTheUser32CarrierAfterTheDpiRequest) {
    reset_for_tests();
    set_platform_for_tests("win32");
    set_sleeper_for_tests([](double) {});
    api::standin_windows_reset();
    api::standin_set_monitors({});
    api::set_cursor_pos(500, 500);  // away from the fail-safe corners
    _ensure_imports();
    const auto a = detail::automation();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->name(), "user32");
    a->click(10, 20, "left");
    EXPECT_EQ(api::standin_window_calls(),
              (std::vector<std::string>{"SetCursorPos 500 500", "SetProcessDpiAwareness 2", "SetCursorPos 10 20"}));
    std::vector<std::uint32_t> flags;
    for (const auto& s : api::standin_sent_inputs()) flags.push_back(s.input.u.mi.dwFlags);
    EXPECT_EQ(flags, (std::vector<std::uint32_t>{api::MOUSEEVENTF_LEFTDOWN, api::MOUSEEVENTF_LEFTUP}));
    reset_for_tests();
}

TEST(DeskControlOnMacOs, SetUpTakesTheQuartzCarrier) {
    namespace mac = platform::mac_api;
    reset_for_tests();
    set_platform_for_tests("darwin");
    set_sleeper_for_tests([](double) {});
    mac::standin_quartz_reset();
    mac::standin_quartz_screen({500, 500}, {mac::MacRect{0, 0, 1440, 900}});
    _ensure_imports();
    const auto a = detail::automation();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->name(), "Quartz");
    a->click(10, 20, "left");
    std::vector<std::string> mouse;
    for (const auto& c : mac::standin_quartz_calls())
        if (c.starts_with("mouse")) mouse.push_back(c);
    EXPECT_EQ(mouse, (std::vector<std::string>{"mouse 5 10 20 0", "mouse 1 10 20 0", "mouse 2 10 20 0"}));
    reset_for_tests();
}

}  // namespace
}  // namespace zephra::tools::desk_control
