#include "app/platform/mac/mac_window_actions.h"


#include <iostream>
#include <map>
#include <stdexcept>

#include "app/platform/mac/mac_api.h"
#include "app/platform/pane_shutter.h"
#include "app/diag/console.h"

namespace zephra::platform::mac_window_actions {

namespace {

using namespace mac_api;

// Native window id -> (was enabled, was hidden) before the first disable.
std::map<std::uintptr_t, std::pair<bool, bool>>& close_button_saved() {
    static std::map<std::uintptr_t, std::pair<bool, bool>> saved;
    return saved;
}

// The AppKit window of `w`, or 0 (the toolkit path follows); a failed lookup
// is no failure.
NSWindowRef ns_window(WindowHandle* w) {
    try {
        if (!w || !framework_bind("AppKit", nullptr)) return 0;
        const std::uintptr_t id = w->native_id();
        return id ? view_window(id) : 0;
    } catch (...) {
        return 0;
    }
}

bool is_minimized(WindowHandle* w) { return w->is_minimized(); }
bool is_maximized(WindowHandle* w) { return w->is_maximized(); }
bool is_full_screen(WindowHandle* w) { return w->is_full_screen(); }

}  // namespace

bool zoom_window(WindowHandle* w) {
    if (const NSWindowRef win = ns_window(w)) {
        window_zoom(win);
        return true;
    }
    return pane_shutter::toolkit::zoom_window(w);
}

bool fill_window(WindowHandle* w) {
    if (is_minimized(w)) w->show_normal();
    if (is_full_screen(w)) w->show_normal();
    if (const NSWindowRef win = ns_window(w)) {
        NSScreenRef screen = window_screen(win);
        if (!screen) screen = main_screen();
        if (screen) {
            window_set_frame(win, screen_visible_frame(screen), true, true);
            return true;
        }
    }
    return pane_shutter::toolkit::fill_window(w);
}

bool center_window(WindowHandle* w) {
    if (is_minimized(w)) w->show_normal();
    if (const NSWindowRef win = ns_window(w)) {
        window_center(win);
        return true;
    }
    return pane_shutter::toolkit::center_window(w);
}

bool enter_full_screen(WindowHandle* w) {
    if (is_minimized(w)) w->show_normal();
    if (const NSWindowRef win = ns_window(w)) {
        window_toggle_full_screen(win);
        return true;
    }
    return pane_shutter::toolkit::enter_full_screen(w);
}

bool minimize_window(WindowHandle* w) {
    if (is_full_screen(w) || is_maximized(w)) w->show_normal();
    if (is_minimized(w)) return true;
    if (const NSWindowRef win = ns_window(w)) {
        window_miniaturize(win);
        return true;
    }
    w->show_minimized();
    return true;
}

bool _mac_set_close_button(WindowHandle* w, bool enabled) {
    std::string error;
    if (!framework_bind("AppKit", &error)) {
        diag::console_error_line_of("[pane_shutter] AppKit bridge unavailable: ", error);
        return false;
    }
    NSButtonRef button = 0;
    try {
        const std::uintptr_t id = w ? w->native_id() : 0;
        if (!id) return false;
        const NSWindowRef win = view_window(id);
        if (!win) return false;
        button = window_close_button(win);
    } catch (const std::exception& e) {
        diag::console_error_line_of("[pane_shutter] NSWindow close button: ", e.what());
        return false;
    }
    if (!button) return false;
    try {
        const std::uintptr_t key = w->native_id();
        auto& saved = close_button_saved();
        if (enabled) {
            const auto it = saved.find(key);
            if (it != saved.end()) {
                const auto [was_enabled, was_hidden] = it->second;
                saved.erase(it);
                button_set_enabled(button, was_enabled);
                button_set_hidden(button, was_hidden);
            } else {
                button_set_enabled(button, true);
                button_set_hidden(button, false);
            }
        } else {
            // Only the first disable records: later ones would save the
            // disabled state and the enable could never give the button back.
            if (!saved.count(key)) saved[key] = {button_is_enabled(button), button_is_hidden(button)};
            button_set_enabled(button, false);
            button_set_hidden(button, true);
        }
        return true;
    } catch (const std::exception& e) {
        diag::console_error_line_of("[pane_shutter] NSWindow close button: ", e.what());
        return false;
    }
}

int saved_close_button_count() { return static_cast<int>(close_button_saved().size()); }

}  // namespace zephra::platform::mac_window_actions
