#include "app/platform/win/win_impl.h"

#include <exception>
#include <iostream>

#include "app/platform/win/win_capture.h"
#include "app/utils/text.h"
#include "app/diag/console.h"

namespace zephra::platform::win {

namespace {

void print_failure(const char* what, const std::exception& e) {
    diag::console_line_of("[_platform/_windows] ", what, " failed: ", e.what());
}

}  // namespace

std::string escape_for_interpreter(const std::string& url) {
    std::string out;
    out.reserve(url.size() * 2);
    for (char c : url) {
        switch (c) {
            case '&': case '|': case '<': case '>': case '^': case '%': case '(': case ')': case '"':
                out.push_back('^');
                break;
            default:
                break;
        }
        out.push_back(c);
    }
    return out;
}

bool WinImpl::set_window_capture_excluded(WindowHandle* w, bool excluded) {
    const win_api::Hwnd h = _hwnd_of(w);
    if (!h) return false;
    try {
        // A refusal the system reports is an answer of its own, not printed.
        return win_api::set_window_display_affinity(h, excluded ? _WDA_EXCLUDEFROMCAPTURE : _WDA_NONE) != 0;
    } catch (const std::exception& e) {
        print_failure("set_window_capture_excluded", e);
        return false;
    }
}

void WinImpl::harden_overlay_window(WindowHandle* w) {
    const win_api::Hwnd h = _hwnd_of(w);
    if (!h) return;
    try {
        std::int32_t style = win_api::get_window_long(h, _GWL_EXSTYLE);
        style |= _WS_EX_TRANSPARENT | _WS_EX_LAYERED | _WS_EX_NOACTIVATE | _WS_EX_TOOLWINDOW;
        win_api::set_window_long(h, _GWL_EXSTYLE, style);
    } catch (const std::exception& e) {
        print_failure("harden_overlay_window (exstyle)", e);
        return;
    }
    // Square corners and no border; the window manager may refuse either, and
    // older systems lack the call entirely: neither is worth a line.
    try {
        const std::int32_t corner = _DWMWCP_DONOTROUND;
        win_api::dwm_set_window_attribute(h, _DWMWA_WINDOW_CORNER_PREFERENCE, &corner, sizeof corner);
        const std::uint32_t border = _DWMWA_COLOR_NONE;
        win_api::dwm_set_window_attribute(h, _DWMWA_BORDER_COLOR, &border, sizeof border);
    } catch (...) {
    }
}

bool WinImpl::set_window_clickthrough(WindowHandle* w, bool on) {
    const win_api::Hwnd h = _hwnd_of(w);
    if (!h) return false;
    try {
        const bool wide = win_api::has_window_long_ptr();
        const std::intptr_t style =
            wide ? win_api::get_window_long_ptr(h, _GWL_EXSTYLE) : win_api::get_window_long(h, _GWL_EXSTYLE);
        const std::intptr_t wanted = on ? (style | _WS_EX_TRANSPARENT) : (style & ~std::intptr_t(_WS_EX_TRANSPARENT));
        if (wanted == style) return false;
        if (wide)
            win_api::set_window_long_ptr(h, _GWL_EXSTYLE, wanted);
        else
            win_api::set_window_long(h, _GWL_EXSTYLE, static_cast<std::int32_t>(wanted));
        // The changed style takes effect only with a frame refresh; nothing
        // moves, resizes, restacks or activates.
        win_api::set_window_pos(h, 0, 0, 0, 0, 0,
                                _SWP_NOSIZE | _SWP_NOMOVE | _SWP_NOZORDER | _SWP_NOACTIVATE | _SWP_FRAMECHANGED);
        return true;
    } catch (const std::exception& e) {
        print_failure("set_window_clickthrough", e);
        return false;
    }
}

bool WinImpl::open_default_browser(const std::string& url_in) {
    const std::string url = utils::trim(url_in);
    if (url.empty()) return false;
    std::string error;
    if (win_api::shell_open(url, &error)) return true;
    // The shell refused (no handler, a broken association): the start
    // command of the interpreter still reaches the default browser. A text
    // starting with '/' would be read as one of its switches.
    if (url.front() == '/') return false;
    return win_api::start_command_interpreter("/d /c start \"\" " + escape_for_interpreter(url), &error);
}

std::unique_ptr<CaptureBackend> WinImpl::make_capture_backend(int /*fps*/) {
    return std::make_unique<DuplicationCaptureBackend>();
}

}  // namespace zephra::platform::win
