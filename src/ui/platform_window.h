#pragma once

// A toolkit window handed to the platform layer (app/platform/window_handle.h).
// Wrap the window for the call:
//     PlatformWindow window(widget->windowHandle());
//     platform::set_pane_shutter_button_enabled(window.handle(), false);
// handle() is null when there is no window, which the platform calls take as
// a window without a native window. Header only, so that tests without the
// widgets library hand in real windows too. GUI thread only.

#include <QGuiApplication>
#include <QPoint>
#include <QRect>
#include <QScreen>
#include <QWindow>

#include "app/platform/window_handle.h"

namespace zephra::ui {

class PlatformWindow final : public platform::WindowHandle {
public:
    explicit PlatformWindow(QWindow* window) : window_(window) {}

    // This handle, or null when there is no window.
    platform::WindowHandle* handle() { return window_ ? this : nullptr; }
    QWindow* window() const { return window_; }

    std::uintptr_t native_id() override { return window_ ? static_cast<std::uintptr_t>(window_->winId()) : 0; }

    bool is_minimized() const override { return window_->windowStates() & Qt::WindowMinimized; }
    bool is_maximized() const override { return window_->windowStates() & Qt::WindowMaximized; }
    bool is_full_screen() const override { return window_->windowStates() & Qt::WindowFullScreen; }
    void show_normal() override { window_->showNormal(); }
    void show_maximized() override { window_->showMaximized(); }
    void show_full_screen() override { window_->showFullScreen(); }
    void show_minimized() override { window_->showMinimized(); }

    platform::WindowRect frame_geometry() const override { return rect_of(window_->frameGeometry()); }
    void set_frame_position(int x, int y) override { window_->setFramePosition(QPoint(x, y)); }
    void set_geometry(const platform::WindowRect& r) override {
        window_->setGeometry(QRect(r.x, r.y, r.width, r.height));
    }
    std::optional<platform::WindowRect> available_geometry() const override {
        QScreen* s = window_->screen();
        if (!s) s = QGuiApplication::primaryScreen();
        if (!s) return std::nullopt;
        return rect_of(s->availableGeometry());
    }

private:
    static platform::WindowRect rect_of(const QRect& r) { return {r.x(), r.y(), r.width(), r.height()}; }

    QWindow* window_;
};

}  // namespace zephra::ui
