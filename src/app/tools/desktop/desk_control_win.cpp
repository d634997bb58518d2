// The Windows paths of desktop control: monitor enumeration and the
// horizontal wheel, both through user32.
#include "app/platform/win/win_api.h"
#include "app/tools/desktop/desk_control.h"
#include "app/tools/desktop/desk_control_p.h"

#include <stdexcept>

namespace zephra::tools::desk_control {

namespace win = platform::win_api;

std::vector<Region> detail::enumerate_monitors_win32() {
    std::vector<Region> out;
    const bool ok = win::enum_display_monitors([&out](const win::RECT& r) {
        out.push_back({r.left, r.top, r.right - r.left, r.bottom - r.top});
        return true;
    });
    if (!ok) throw std::runtime_error("monitor enumeration failed");
    return out;
}

void _hscroll_win32(long long wheel_delta) {
    if (wheel_delta == 0) return;
    win::INPUT input{};
    input.type = win::INPUT_MOUSE;
    input.u.mi.dwFlags = win::MOUSEEVENTF_HWHEEL;
    input.u.mi.mouseData = static_cast<std::uint32_t>(static_cast<unsigned long long>(wheel_delta) & 0xFFFFFFFFull);
    win::send_input(1, &input, static_cast<int>(sizeof(win::INPUT)));
}

namespace {

[[maybe_unused]] const bool kEntriesFilled = [] {
    detail::win_monitors.install(&detail::enumerate_monitors_win32);
    detail::win_hscroll.install(&_hscroll_win32);
    return true;
}();

}  // namespace

}  // namespace zephra::tools::desk_control
