#include "app/platform/pane_shutter.h"

#include "app/platform/mac/mac_window_actions.h"
#include "app/platform/os_facts.h"
#include "app/diag/console.h"

#include <QPoint>
#include <QRect>

#include <exception>
#include <iostream>


namespace zephra::platform::pane_shutter {

namespace {

QRect qrect(const WindowRect& r) { return QRect(r.x, r.y, r.width, r.height); }

template <typename F>
bool reported(const char* what, F&& f) {
    try {
        return f();
    } catch (const std::exception& e) {
        diag::console_error_line_of("[pane_shutter] ", what, " failed: ", e.what());
    } catch (...) {
        diag::console_error_line_of("[pane_shutter] ", what, " failed: unknown error");
    }
    return false;
}

}  // namespace

namespace toolkit {

bool zoom_window(WindowHandle* w) {
    if (w->is_maximized())
        w->show_normal();
    else
        w->show_maximized();
    return true;
}

bool fill_window(WindowHandle* w) {
    if (w->is_minimized()) w->show_normal();
    if (w->is_full_screen()) w->show_normal();
    const auto area = w->available_geometry();
    if (!area) return false;
    w->set_geometry(*area);
    return true;
}

bool center_window(WindowHandle* w) {
    if (w->is_minimized()) w->show_normal();
    const auto area = w->available_geometry();
    if (!area) return false;
    QRect frame = qrect(w->frame_geometry());
    frame.moveCenter(qrect(*area).center());
    const QPoint corner = frame.topLeft();
    w->set_frame_position(corner.x(), corner.y());
    return true;
}

bool enter_full_screen(WindowHandle* w) {
    if (w->is_minimized()) w->show_normal();
    if (w->is_full_screen())
        w->show_normal();
    else
        w->show_full_screen();
    return true;
}

bool minimize_window(WindowHandle* w) {
    if (w->is_full_screen() || w->is_maximized()) w->show_normal();
    if (w->is_minimized()) return true;
    w->show_minimized();
    return true;
}

}  // namespace toolkit

bool zoom_window(WindowHandle* w) {
    return reported("zoom", [&] {
        if (!w) throw std::runtime_error("no window");
        // The AppKit actions are part of macOS builds only.
        if constexpr (kIsMacOs) return mac_window_actions::zoom_window(w);
        else return toolkit::zoom_window(w);
    });
}

bool fill_window(WindowHandle* w) {
    return reported("fill", [&] {
        if (!w) throw std::runtime_error("no window");
        if constexpr (kIsMacOs) return mac_window_actions::fill_window(w);
        else return toolkit::fill_window(w);
    });
}

bool center_window(WindowHandle* w) {
    return reported("center", [&] {
        if (!w) throw std::runtime_error("no window");
        if constexpr (kIsMacOs) return mac_window_actions::center_window(w);
        else return toolkit::center_window(w);
    });
}

bool enter_full_screen(WindowHandle* w) {
    return reported("fullscreen", [&] {
        if (!w) throw std::runtime_error("no window");
        if constexpr (kIsMacOs) return mac_window_actions::enter_full_screen(w);
        else return toolkit::enter_full_screen(w);
    });
}

bool minimize_window(WindowHandle* w) {
    return reported("minimize", [&] {
        if (!w) throw std::runtime_error("no window");
        if constexpr (kIsMacOs) return mac_window_actions::minimize_window(w);
        else return toolkit::minimize_window(w);
    });
}

bool set_pane_shutter_button_enabled(WindowHandle* w, bool enabled) {
    if constexpr (kIsMacOs) return mac_window_actions::_mac_set_close_button(w, enabled);
    else return false;
}

}  // namespace zephra::platform::pane_shutter
