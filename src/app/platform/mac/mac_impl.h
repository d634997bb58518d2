#pragma once

// The macOS implementation of the platform facade: overlay stacking, hiding
// and capture exclusion through AppKit, privacy permissions through Quartz,
// ApplicationServices, IOKit and AVFoundation, URLs and privacy panes through
// the shared workspace (the "open" command when it fails), left-button
// events through Quartz, and the keyboard-layout pin for the global keyboard
// listener. Frameworks are bound when an operation runs, so a missing one
// fails that operation alone. Every system call goes through mac_api, so the
// logic runs on any system.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "app/platform/mac/mac_api.h"
#include "app/platform/platform.h"

namespace zephra::platform::mac {

// An event flag: set, clear, wait with a time-out.
class Event {
public:
    void set();
    void clear();
    bool is_set() const;
    // True when the flag was set within `seconds`.
    bool wait(double seconds);

private:
    mutable std::mutex m_;
    std::condition_variable cv_;
    bool flag_ = false;
};

// Window numbers left out of this program's own capture, shared with the
// capture backend's watcher. Every access holds `lock`; `changed` is set,
// under the lock, whenever the content changes.
struct ExcludedWindows {
    std::mutex lock;
    std::set<long> windows;
    Event changed;
};
ExcludedWindows& excluded_windows();

// Window levels, sharing types and masks used here.
inline constexpr int NSWindowSharingNone = 0;
inline constexpr int NSWindowSharingReadOnly = 1;
inline constexpr int NSStatusWindowLevel = 25;
inline constexpr int NSFloatingWindowLevel = 3;
inline constexpr std::uint64_t NSNonactivatingPanelMask = 128;
inline constexpr std::uint32_t kIOHIDRequestTypeListenEvent = 1;
inline constexpr std::uint32_t kCGEventLeftMouseDown = 1;
inline constexpr std::uint32_t kCGEventLeftMouseUp = 2;
inline constexpr std::uint32_t kCGEventMouseMoved = 5;
inline constexpr std::uint32_t kCGEventLeftMouseDragged = 6;
inline constexpr std::uint32_t kCGMouseButtonLeft = 0;
inline constexpr std::uint32_t kCGMouseEventClickState = 1;
inline constexpr std::uint32_t kCGHIDEventTap = 0;

// The privacy pane where the user grants `p`.
const char* settings_url(Permission p);

// Binds `framework`; on failure one "failed to import" line and false.
bool bind_framework(const char* framework);

// The native window behind `w` (0: none, or no native window yet).
mac_api::NSWindowRef _ns_window(WindowHandle* w);

// Opens `url` through the shared workspace, else the "open" command.
bool _open_system_url(const std::string& url);

// The keyboard layout a global keyboard listener translates key codes with:
// the snapshot once pinned, else read from the system (main thread only).
mac_api::KeyboardLayout listener_keyboard_layout();
// A raw Quartz event turned into the fields the listener reads (subtype and
// data word) through `convert`. Once the pin has guarded it, conversion runs
// on the main thread only: other threads get subtype -1 and data 0, which the
// listener ignores as a system-defined key.
struct SystemEventFields {
    long subtype = -1;
    long data = 0;
};
SystemEventFields listener_convert_event(const std::function<SystemEventFields()>& convert);

class MacImpl final : public PlatformImpl {
public:
    MacImpl();
    ~MacImpl() override;

    const char* name() const override { return "_macos"; }
    bool set_window_capture_excluded(WindowHandle* w, bool excluded) override;
    void harden_overlay_window(WindowHandle* w) override;
    void set_overlay_stays_visible_when_inactive(WindowHandle* w) override;
    bool set_window_clickthrough(WindowHandle* w, bool on) override;
    Status permission_status(Permission p) override;
    void request_permission(Permission p) override;
    void open_privacy_settings(Permission p) override;
    bool open_default_browser(const std::string& url) override;
    // A ScreenCaptureKit stream of the first display, else the screen grabber.
    std::unique_ptr<CaptureBackend> make_capture_backend(int fps) override;
    void pin_keyboard_layout_for_listener() override;
    bool perform_native_drag(const std::vector<Point>& points, const std::string& button) override;
    bool post_left_mouse_down(int x, int y) override;
    bool post_left_mouse_dragged(int x, int y) override;
    bool post_left_mouse_up(int x, int y) override;
    bool perform_native_double_click(int x, int y, const std::string& button) override;

    bool has_blocking_microphone_request() const override { return true; }
    // Asks for microphone access and pumps this thread's run loop until the
    // user answers or `timeout` seconds pass. Main thread only.
    bool request_microphone_access_blocking(double timeout) override;

    // macOS extras, called directly by their users after testing the system.
    void setup_popup_panel(WindowHandle* w);
    void bring_popup_to_front(WindowHandle* w);
    bool sync_mac_application_icon();
    bool restore_dock_activation_policy();
    void schedule_sync_mac_application_icon(std::vector<int> delays_ms = {0, 50, 150, 300, 1000, 3000, 10000});
    void schedule_restore_dock_activation_policy(std::vector<int> delays_ms = {0, 50, 150, 300, 1000, 3000, 10000});

    // Tests: the running executable's path (the bundle's icon is found from
    // it) and the pause after each posted mouse event.
    void set_executable_path_for_tests(std::string path) { exe_override_ = std::move(path); }
    void set_sleeper_for_tests(std::function<void(double)> sleeper) { sleep_ = std::move(sleeper); }

    // The bundle's icon file ("" when the program does not run from a
    // bundle or it has none) and whether an asset catalog sits beside it.
    std::string bundle_icon_path() const;
    bool bundle_has_asset_catalog() const;

private:
    bool post_left_mouse_event(std::uint32_t type, int x, int y, long click_state = 0);
    mac_api::NSImageRef dock_image();

    std::string exe_override_;
    std::function<void(double)> sleep_;
};

// The macOS extras of the selected implementation, for start-up, the main
// window and the explanation popup; null when the facade did not select the
// macOS implementation (other systems, or it failed to load).
MacImpl* mac_extras();

}  // namespace zephra::platform::mac
