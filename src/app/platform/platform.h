#pragma once

// The platform facade: the one place through which the rest of the program
// reaches operating-system specifics (capture exclusion and stacking of
// overlays, click-through, privacy permissions, opening URLs, a screen
// capture source, synthetic left-button events, the keyboard-layout pin).
// One implementation is selected at the first use and kept for the life of
// the process: macOS, Windows, or the fallback (X11 on Linux). Window
// arguments are top-level windows handed in through WindowHandle (the window
// layer wraps a widget's windowHandle(): ui/platform_window.h); a null
// window counts as one without a native window and fails softly.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/platform/window_handle.h"

namespace zephra::platform {

// The four privacy permissions, in declaration order.
enum class Permission { SCREEN_RECORDING, ACCESSIBILITY, INPUT_MONITORING, MICROPHONE };
inline constexpr Permission kAllPermissions[] = {Permission::SCREEN_RECORDING, Permission::ACCESSIBILITY,
                                                 Permission::INPUT_MONITORING, Permission::MICROPHONE};
// "screen_recording", "accessibility", "input_monitoring", "microphone".
const char* permission_value(Permission p);

// The answer of a permission query. Callers compare status_text() with
// "granted" and key their tables by the three texts.
enum class Status { granted, denied, unknown };
const char* status_text(Status s);  // "granted", "denied", "unknown"

// One frame: `height` rows of `width` pixels, 3 bytes each (R, G, B), rows
// top to bottom, packed without gaps. Never changed once handed out.
struct RgbFrame {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgb;
    const std::uint8_t* pixel(int x, int y) const { return rgb.data() + (std::size_t(y) * width + x) * 3; }
};
using FramePtr = std::shared_ptr<const RgbFrame>;

// A source of screen frames for one display, owned by whoever made it; made,
// polled and closed on one thread.
class CaptureBackend {
public:
    virtual ~CaptureBackend() = default;
    virtual int width() const = 0;
    virtual int height() const = 0;
    // Desktop coordinates of the captured area's top-left corner.
    virtual std::pair<int, int> origin() const = 0;
    // The most recent frame; null while none is available yet. The Windows
    // and fallback backends throw when a grab fails.
    virtual FramePtr capture_frame() = 0;
    // Stops capturing; a second call does nothing.
    virtual void close() = 0;
};

struct Point {
    int x = 0;
    int y = 0;
};

// The operations every implementation offers. Implementations may throw;
// the facade functions below turn that into their failure value.
class PlatformImpl {
public:
    virtual ~PlatformImpl() = default;
    virtual const char* name() const = 0;  // "_posix", "_macos", "_windows"

    virtual bool set_window_capture_excluded(WindowHandle* w, bool excluded) = 0;
    virtual void harden_overlay_window(WindowHandle* w) = 0;
    virtual void set_overlay_stays_visible_when_inactive(WindowHandle* w) = 0;
    virtual bool set_window_clickthrough(WindowHandle* w, bool on) = 0;
    virtual Status permission_status(Permission p) = 0;
    virtual void request_permission(Permission p) = 0;
    virtual void open_privacy_settings(Permission p) = 0;
    virtual bool open_default_browser(const std::string& url) = 0;
    virtual std::unique_ptr<CaptureBackend> make_capture_backend(int fps) = 0;
    virtual void pin_keyboard_layout_for_listener() = 0;
    virtual bool perform_native_drag(const std::vector<Point>& points, const std::string& button) = 0;
    virtual bool post_left_mouse_down(int x, int y) = 0;
    virtual bool post_left_mouse_dragged(int x, int y) = 0;
    virtual bool post_left_mouse_up(int x, int y) = 0;
    virtual bool perform_native_double_click(int x, int y, const std::string& button) = 0;

    // Only the macOS implementation can wait for the microphone dialog.
    virtual bool has_blocking_microphone_request() const { return false; }
    virtual bool request_microphone_access_blocking(double /*timeout*/) { return false; }
};

// The selected implementation (bound at first use).
PlatformImpl& impl();

// Which system the facade binds for. Tests drive the selection with any of them.
enum class System { Linux, MacOS, Windows };
System current_system();

// Makes the implementation for `system`: for macOS and Windows `native` is
// tried first, and when it throws one line goes to standard error and the
// fallback answers instead.
std::unique_ptr<PlatformImpl> select_implementation(System system,
                                                    const std::function<std::unique_ptr<PlatformImpl>()>& native);

// Tests: replace the selected implementation (null: select again at next use).
void set_impl_for_tests(std::unique_ptr<PlatformImpl> replacement);

// The fifteen operations, then the two the facade adds. None throws except
// make_capture_backend (no capture source at all).
bool set_window_capture_excluded(WindowHandle* w, bool excluded);
void harden_overlay_window(WindowHandle* w);
void set_overlay_stays_visible_when_inactive(WindowHandle* w);
bool perform_native_drag(const std::vector<Point>& points, const std::string& button = "left");
bool post_left_mouse_down(int x, int y);
bool post_left_mouse_dragged(int x, int y);
bool post_left_mouse_up(int x, int y);
bool perform_native_double_click(int x, int y, const std::string& button = "left");
bool set_window_clickthrough(WindowHandle* w, bool on);
Status permission_status(Permission p);
void request_permission(Permission p);
void open_privacy_settings(Permission p);
// Opens `url` with the user's default handler. Callable from any thread.
bool open_default_browser(const std::string& url);
std::unique_ptr<CaptureBackend> make_capture_backend(int fps = 20);
void pin_keyboard_layout_for_listener();

// The main-window close-button switch (macOS only; false elsewhere).
bool set_pane_shutter_button_enabled(WindowHandle* w, bool enabled);
// True when the microphone may be used; on macOS it waits (GUI thread) while
// the system's permission dialog is open.
bool ensure_microphone_access(double timeout = 30.0);

}  // namespace zephra::platform
