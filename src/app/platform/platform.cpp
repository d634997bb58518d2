#include "app/platform/platform.h"

#include <exception>
#include <iostream>
#include <mutex>

#include "app/platform/native_impls.h"
#include "app/platform/pane_shutter.h"
#include "app/platform/posix/posix_impl.h"
#include "app/diag/console.h"

namespace zephra::platform {

const char* permission_value(Permission p) {
    switch (p) {
        case Permission::SCREEN_RECORDING: return "screen_recording";
        case Permission::ACCESSIBILITY: return "accessibility";
        case Permission::INPUT_MONITORING: return "input_monitoring";
        case Permission::MICROPHONE: return "microphone";
    }
    return "unknown";
}

const char* status_text(Status s) {
    switch (s) {
        case Status::granted: return "granted";
        case Status::denied: return "denied";
        case Status::unknown: return "unknown";
    }
    return "unknown";
}

System current_system() {
#if defined(__APPLE__)
    return System::MacOS;
#elif defined(_WIN32)
    return System::Windows;
#else
    return System::Linux;
#endif
}

std::unique_ptr<PlatformImpl> select_implementation(System system,
                                                    const std::function<std::unique_ptr<PlatformImpl>()>& native) {
    if (system != System::Linux && native) {
        const char* which = system == System::MacOS ? "_macos" : "_windows";
        try {
            if (auto chosen = native()) return chosen;
            throw std::runtime_error("no implementation");
        } catch (const std::exception& e) {
            diag::console_error_line_of("[_platform] ", which, " impl failed to load (", e.what(), "); falling back to _posix");
        } catch (...) {
            diag::console_error_line_of("[_platform] ", which, " impl failed to load (unknown error); falling back to _posix");
        }
    }
    return std::make_unique<PosixImpl>();
}

namespace {

std::mutex g_select_mutex;
std::unique_ptr<PlatformImpl> g_impl;

template <typename R, typename F>
R guarded(const char* op, R failure, F&& f) {
    try {
        return f(impl());
    } catch (const std::exception& e) {
        diag::console_line_of("[_platform] ", op, " failed: ", e.what());
    } catch (...) {
        diag::console_line_of("[_platform] ", op, " failed: unknown error");
    }
    return failure;
}

template <typename F>
void guarded_void(const char* op, F&& f) {
    guarded<int>(op, 0, [&](PlatformImpl& i) {
        f(i);
        return 0;
    });
}

}  // namespace

PlatformImpl& impl() {
    std::lock_guard lock(g_select_mutex);
    if (!g_impl) g_impl = select_implementation(current_system(), native_implementation_loader());
    return *g_impl;
}

void set_impl_for_tests(std::unique_ptr<PlatformImpl> replacement) {
    std::lock_guard lock(g_select_mutex);
    g_impl = std::move(replacement);
}

bool set_window_capture_excluded(WindowHandle* w, bool excluded) {
    return guarded("set_window_capture_excluded", false,
                   [&](PlatformImpl& i) { return i.set_window_capture_excluded(w, excluded); });
}

void harden_overlay_window(WindowHandle* w) {
    guarded_void("harden_overlay_window", [&](PlatformImpl& i) { i.harden_overlay_window(w); });
}

void set_overlay_stays_visible_when_inactive(WindowHandle* w) {
    guarded_void("set_overlay_stays_visible_when_inactive",
                 [&](PlatformImpl& i) { i.set_overlay_stays_visible_when_inactive(w); });
}

bool perform_native_drag(const std::vector<Point>& points, const std::string& button) {
    return guarded("perform_native_drag", false,
                   [&](PlatformImpl& i) { return i.perform_native_drag(points, button); });
}

bool post_left_mouse_down(int x, int y) {
    return guarded("post_left_mouse_down", false, [&](PlatformImpl& i) { return i.post_left_mouse_down(x, y); });
}

bool post_left_mouse_dragged(int x, int y) {
    return guarded("post_left_mouse_dragged", false,
                   [&](PlatformImpl& i) { return i.post_left_mouse_dragged(x, y); });
}

bool post_left_mouse_up(int x, int y) {
    return guarded("post_left_mouse_up", false, [&](PlatformImpl& i) { return i.post_left_mouse_up(x, y); });
}

bool perform_native_double_click(int x, int y, const std::string& button) {
    return guarded("perform_native_double_click", false,
                   [&](PlatformImpl& i) { return i.perform_native_double_click(x, y, button); });
}

bool set_window_clickthrough(WindowHandle* w, bool on) {
    return guarded("set_window_clickthrough", false,
                   [&](PlatformImpl& i) { return i.set_window_clickthrough(w, on); });
}

Status permission_status(Permission p) {
    return guarded("permission_status", Status::unknown, [&](PlatformImpl& i) { return i.permission_status(p); });
}

void request_permission(Permission p) {
    guarded_void("request_permission", [&](PlatformImpl& i) { i.request_permission(p); });
}

void open_privacy_settings(Permission p) {
    guarded_void("open_privacy_settings", [&](PlatformImpl& i) { i.open_privacy_settings(p); });
}

bool open_default_browser(const std::string& url) {
    return guarded("open_default_browser", false, [&](PlatformImpl& i) { return i.open_default_browser(url); });
}

std::unique_ptr<CaptureBackend> make_capture_backend(int fps) {
    // The one operation allowed to throw: the capture loop reports it.
    return impl().make_capture_backend(fps);
}

void pin_keyboard_layout_for_listener() {
    guarded_void("pin_keyboard_layout_for_listener", [&](PlatformImpl& i) { i.pin_keyboard_layout_for_listener(); });
}

bool set_pane_shutter_button_enabled(WindowHandle* w, bool enabled) {
    try {
        return pane_shutter::set_pane_shutter_button_enabled(w, enabled);
    } catch (...) {
        return false;
    }
}

bool ensure_microphone_access(double timeout) {
    try {
        PlatformImpl& i = impl();
        if (i.has_blocking_microphone_request()) return i.request_microphone_access_blocking(timeout);
        return i.permission_status(Permission::MICROPHONE) == Status::granted;
    } catch (...) {
        return false;
    }
}

}  // namespace zephra::platform
