#include "app/platform/pane_shutter.h"

#include "app/platform/mac/mac_window_actions.h"
#include "app/platform/os_facts.h"
#include "app/diag/console.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWindow>

#include <exception>
#include <iostream>


namespace zephra::platform::pane_shutter {

namespace {

bool is_minimized(QWindow* w) { return w->windowStates() & Qt::WindowMinimized; }
bool is_maximized(QWindow* w) { return w->windowStates() & Qt::WindowMaximized; }
bool is_full_screen(QWindow* w) { return w->windowStates() & Qt::WindowFullScreen; }

QScreen* screen_of(QWindow* w) {
    if (QScreen* s = w->screen()) return s;
    return QGuiApplication::primaryScreen();
}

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

bool zoom_window(QWindow* w) {
    if (is_maximized(w))
        w->showNormal();
    else
        w->showMaximized();
    return true;
}

bool fill_window(QWindow* w) {
    if (is_minimized(w)) w->showNormal();
    if (is_full_screen(w)) w->showNormal();
    QScreen* s = screen_of(w);
    if (!s) return false;
    w->setGeometry(s->availableGeometry());
    return true;
}

bool center_window(QWindow* w) {
    if (is_minimized(w)) w->showNormal();
    QScreen* s = screen_of(w);
    if (!s) return false;
    QRect frame = w->frameGeometry();
    frame.moveCenter(s->availableGeometry().center());
    w->setFramePosition(frame.topLeft());
    return true;
}

bool enter_full_screen(QWindow* w) {
    if (is_minimized(w)) w->showNormal();
    if (is_full_screen(w))
        w->showNormal();
    else
        w->showFullScreen();
    return true;
}

bool minimize_window(QWindow* w) {
    if (is_full_screen(w) || is_maximized(w)) w->showNormal();
    if (is_minimized(w)) return true;
    w->showMinimized();
    return true;
}

}  // namespace toolkit

bool zoom_window(QWindow* w) {
    return reported("zoom", [&] {
        if (!w) throw std::runtime_error("no window");
        // The AppKit actions are part of macOS builds only.
        if constexpr (kIsMacOs) return mac_window_actions::zoom_window(w);
        else return toolkit::zoom_window(w);
    });
}

bool fill_window(QWindow* w) {
    return reported("fill", [&] {
        if (!w) throw std::runtime_error("no window");
        if constexpr (kIsMacOs) return mac_window_actions::fill_window(w);
        else return toolkit::fill_window(w);
    });
}

bool center_window(QWindow* w) {
    return reported("center", [&] {
        if (!w) throw std::runtime_error("no window");
        if constexpr (kIsMacOs) return mac_window_actions::center_window(w);
        else return toolkit::center_window(w);
    });
}

bool enter_full_screen(QWindow* w) {
    return reported("fullscreen", [&] {
        if (!w) throw std::runtime_error("no window");
        if constexpr (kIsMacOs) return mac_window_actions::enter_full_screen(w);
        else return toolkit::enter_full_screen(w);
    });
}

bool minimize_window(QWindow* w) {
    return reported("minimize", [&] {
        if (!w) throw std::runtime_error("no window");
        if constexpr (kIsMacOs) return mac_window_actions::minimize_window(w);
        else return toolkit::minimize_window(w);
    });
}

bool set_pane_shutter_button_enabled(QWindow* w, bool enabled) {
    if constexpr (kIsMacOs) return mac_window_actions::_mac_set_close_button(w, enabled);
    else return false;
}

}  // namespace zephra::platform::pane_shutter
