// Desktop control on Windows takes the user32 carrier: set-up asks for DPI
// awareness, and a click places the cursor and sends the button records.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace zephra::tools::desk_control
