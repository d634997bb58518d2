#pragma once

// A top-level window as the platform layer sees it: its native window and
// the few toolkit calls the arrangement actions need. The window layer
// implements it over its own windows (ui/platform_window.h), so the core
// never calls a toolkit window itself. GUI thread only. No toolkit header
// here: the Windows build without the toolkit includes it too.

#include <cstdint>
#include <optional>

namespace zephra::platform {

// A rectangle in desktop coordinates (device-independent pixels).
struct WindowRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

class WindowHandle {
public:
    virtual ~WindowHandle() = default;

    // The native window (the X11 window id, the macOS NSView pointer, the
    // Windows HWND), made when there is none yet; 0 when there is none.
    virtual std::uintptr_t native_id() = 0;

    virtual bool is_minimized() const = 0;
    virtual bool is_maximized() const = 0;
    virtual bool is_full_screen() const = 0;
    virtual void show_normal() = 0;
    virtual void show_maximized() = 0;
    virtual void show_full_screen() = 0;
    virtual void show_minimized() = 0;

    // The window with its frame; moving the frame keeps the size.
    virtual WindowRect frame_geometry() const = 0;
    virtual void set_frame_position(int x, int y) = 0;
    // The client area (without the frame).
    virtual void set_geometry(const WindowRect& r) = 0;
    // The available area of the window's screen (the primary screen when
    // the window has none); nothing when there is no screen at all.
    virtual std::optional<WindowRect> available_geometry() const = 0;
};

}  // namespace zephra::platform
