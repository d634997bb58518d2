#include "app/platform/win/win_popup.h"

#include <cstdio>
#include <exception>
#include <utility>

#include "app/diag/console.h"
#include "app/platform/win/win_impl.h"

namespace zephra::platform::win {

void force_foreground(WindowHandle* w) {
    const win_api::Hwnd h = _hwnd_of(w);
    if (!h) return;
    std::uint32_t attached = 0;
    const std::uint32_t gui_thread = win_api::current_thread_id();
    try {
        const win_api::Hwnd front = win_api::get_foreground_window();
        if (front == h) return;
        const std::uint32_t front_thread = front ? win_api::get_window_thread_id(front) : 0;
        if (front_thread && front_thread != gui_thread && win_api::attach_thread_input(front_thread, gui_thread, true))
            attached = front_thread;
        win_api::bring_window_to_top(h);
        win_api::set_foreground_window(h);
    } catch (const std::exception& e) {
        diag::console_line_of("[ExplainDialog] _force_foreground failed: ", e.what());
    }
    if (!attached) return;
    try {
        win_api::attach_thread_input(attached, gui_thread, false);
    } catch (const std::exception& e) {
        diag::console_line_of("[ExplainDialog] _force_foreground failed: ", e.what());
    }
}

void disable_native_shadow(WindowHandle* w) {
    const win_api::Hwnd h = _hwnd_of(w);
    if (!h) return;
    const std::pair<std::uint32_t, std::int32_t> attributes[] = {
        {_DWMWA_NCRENDERING_POLICY, _DWMNCRP_DISABLED},
        {_DWMWA_WINDOW_CORNER_PREFERENCE, _DWMWCP_DONOTROUND},
    };
    for (const auto& [attribute, value] : attributes) {
        try {
            const std::int32_t hr = win_api::dwm_set_window_attribute(h, attribute, &value, sizeof value);
            if (hr != 0) {
                char code[16];
                std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(hr));
                diag::console_line_of("[ExplainDialog] DwmSetWindowAttribute failed: ", code);
            }
        } catch (const std::exception& e) {
            diag::console_line_of("[ExplainDialog] DwmSetWindowAttribute failed: ", e.what());
        }
    }
}

}  // namespace zephra::platform::win
