#include "app/platform/mac/mac_impl.h"

#include <QCoreApplication>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <thread>

#include "app/platform/mac/mac_capture.h"
#include "app/platform/posix/posix_impl.h"
#include "app/utils/text.h"
#include "app/diag/console.h"

namespace zephra::platform::mac {

namespace fs = std::filesystem;
using namespace mac_api;

// ---- Event ----

void Event::set() {
    {
        std::lock_guard l(m_);
        flag_ = true;
    }
    cv_.notify_all();
}

void Event::clear() {
    std::lock_guard l(m_);
    flag_ = false;
}

bool Event::is_set() const {
    std::lock_guard l(m_);
    return flag_;
}

bool Event::wait(double seconds) {
    std::unique_lock l(m_);
    return cv_.wait_for(l, std::chrono::duration<double>(std::max(0.0, seconds)), [&] { return flag_; });
}

ExcludedWindows& excluded_windows() {
    static ExcludedWindows e;
    return e;
}

namespace {

constexpr const char* kTag = "[_platform/_macos] ";

void out_line(const std::string& what, const std::exception& e) {
    diag::console_line_of(kTag, what, e.what());
}

void err_line(const std::string& what, const std::exception& e) {
    diag::console_error_line_of(kTag, what, e.what());
}

std::atomic<bool> g_layout_pinned{false};
std::atomic<bool> g_conversion_guarded{false};
std::mutex g_snapshot_mutex;
std::optional<KeyboardLayout> g_snapshot;

bool on_main_thread() {
    auto* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

std::uintptr_t native_id(WindowHandle* w) {
    if (!w) return 0;
    return w->native_id();
}

// The window's number, or nothing (printing why when it failed).
std::optional<long> ns_window_number(WindowHandle* w) {
    if (!bind_framework("AppKit")) return std::nullopt;
    try {
        const std::uintptr_t id = native_id(w);
        if (!id) return std::nullopt;
        const NSWindowRef win = view_window(id);
        if (!win) return std::nullopt;
        return window_number(win);
    } catch (const std::exception& e) {
        out_line("_ns_window_number failed: ", e);
        return std::nullopt;
    }
}

}  // namespace

const char* settings_url(Permission p) {
    switch (p) {
        case Permission::SCREEN_RECORDING:
            return "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture";
        case Permission::ACCESSIBILITY:
            return "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility";
        case Permission::INPUT_MONITORING:
            return "x-apple.systempreferences:com.apple.preference.security?Privacy_ListenEvent";
        case Permission::MICROPHONE:
            return "x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone";
    }
    return nullptr;
}

bool bind_framework(const char* framework) {
    std::string error;
    if (framework_bind(framework, &error)) return true;
    diag::console_error_line_of(kTag, "failed to import ", framework, ": ", error);
    return false;
}

NSWindowRef _ns_window(WindowHandle* w) {
    try {
        const std::uintptr_t id = native_id(w);
        if (!id) return 0;
        return view_window(id);
    } catch (const std::exception& e) {
        out_line("_ns_window failed: ", e);
        return 0;
    }
}

bool _open_system_url(const std::string& url_in) {
    const std::string url = utils::trim(url_in);
    if (url.empty()) return false;
    if (bind_framework("AppKit") && bind_framework("Foundation")) {
        try {
            return workspace_open_url(url);
        } catch (const std::exception& e) {
            err_line("NSWorkspace.openURL failed: ", e);
        }
    }
    if (url.front() == '-') {
        // "open" would read it as one of its options.
        diag::console_error_line_of(kTag, "open(1) failed: a location may not start with '-'");
        return false;
    }
    const std::string open = posix_detail::find_on_path("open");
    if (open.empty()) {
        diag::console_error_line_of(kTag, "open(1) failed: the open command was not found");
        return false;
    }
    // Started detached with no descriptors beyond the standard ones, not
    // waited for: the address is its one argument, no shell involved.
    if (!posix_detail::spawn_detached({open, url})) {
        diag::console_error_line_of(kTag, "open(1) failed: it could not be started");
        return false;
    }
    return true;
}

KeyboardLayout listener_keyboard_layout() {
    {
        std::lock_guard l(g_snapshot_mutex);
        if (g_layout_pinned && g_snapshot) return *g_snapshot;
    }
    return copy_current_keyboard_layout();
}

SystemEventFields listener_convert_event(const std::function<SystemEventFields()>& convert) {
    if (g_conversion_guarded && !on_main_thread()) return SystemEventFields{-1, 0};
    return convert();
}

// ---- MacImpl ----

MacImpl::MacImpl() : sleep_([](double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }) {}

MacImpl::~MacImpl() = default;

bool MacImpl::set_window_capture_excluded(WindowHandle* w, bool excluded) {
    if (!bind_framework("AppKit")) return false;
    const NSWindowRef win = _ns_window(w);
    if (!win) return false;
    try {
        window_set_sharing_type(win, excluded ? NSWindowSharingNone : NSWindowSharingReadOnly);
    } catch (const std::exception& e) {
        out_line("setSharingType_ failed: ", e);
        return false;
    }
    // The sharing type hides the window from other applications; this
    // program's own capture stream filters by window number.
    if (const auto number = ns_window_number(w)) {
        auto& ex = excluded_windows();
        std::lock_guard l(ex.lock);
        const bool changed = excluded ? ex.windows.insert(*number).second : ex.windows.erase(*number) > 0;
        if (changed) ex.changed.set();
    }
    return true;
}

void MacImpl::harden_overlay_window(WindowHandle* w) {
    if (!bind_framework("AppKit")) return;
    const NSWindowRef win = _ns_window(w);
    if (!win) return;
    try {
        // The sharing type is left alone: streamer mode owns it.
        window_set_level(win, NSStatusWindowLevel);
        window_set_hides_on_deactivate(win, false);
        window_set_can_hide(win, false);
    } catch (const std::exception& e) {
        out_line("harden_overlay_window failed: ", e);
    }
}

void MacImpl::set_overlay_stays_visible_when_inactive(WindowHandle* w) {
    if (!bind_framework("AppKit")) return;
    const NSWindowRef win = _ns_window(w);
    if (!win) return;
    try {
        window_set_hides_on_deactivate(win, false);
    } catch (const std::exception& e) {
        err_line("setHidesOnDeactivate_ failed: ", e);
    }
}

bool MacImpl::set_window_clickthrough(WindowHandle* w, bool on) {
    if (!bind_framework("AppKit")) return false;
    const NSWindowRef win = _ns_window(w);
    if (!win) return false;
    try {
        window_set_ignores_mouse_events(win, on);
        return true;
    } catch (const std::exception& e) {
        err_line("set_window_clickthrough failed: ", e);
        return false;
    }
}

Status MacImpl::permission_status(Permission p) {
    try {
        switch (p) {
            case Permission::SCREEN_RECORDING:
                if (!bind_framework("Quartz")) return Status::unknown;
                return cg_preflight_screen_capture_access() ? Status::granted : Status::denied;
            case Permission::ACCESSIBILITY:
                if (!bind_framework("ApplicationServices")) return Status::unknown;
                return ax_is_process_trusted() ? Status::granted : Status::denied;
            case Permission::INPUT_MONITORING: {
                if (!bind_framework("IOKit")) return Status::unknown;
                switch (iohid_check_access(kIOHIDRequestTypeListenEvent)) {
                    case 0: return Status::granted;
                    case 1: return Status::denied;
                    default: return Status::unknown;
                }
            }
            case Permission::MICROPHONE: {
                if (!bind_framework("AVFoundation")) return Status::unknown;
                switch (av_audio_authorization_status()) {
                    case 3: return Status::granted;
                    case 1:
                    case 2: return Status::denied;
                    default: return Status::unknown;
                }
            }
        }
    } catch (...) {
        // A missing function or a failed query: the system cannot tell.
    }
    return Status::unknown;
}

void MacImpl::request_permission(Permission p) {
    if (p == Permission::SCREEN_RECORDING && bind_framework("Quartz")) {
        try {
            cg_request_screen_capture_access();
            return;
        } catch (const Missing&) {
        } catch (const std::exception& e) {
            out_line("CGRequestScreenCaptureAccess failed: ", e);
        }
    } else if (p == Permission::MICROPHONE && bind_framework("AVFoundation")) {
        try {
            av_request_audio_access([](bool) {});
            return;
        } catch (const Missing&) {
        } catch (const std::exception& e) {
            out_line("requestAccessForMediaType (audio) failed: ", e);
        }
    }
    open_privacy_settings(p);
}

void MacImpl::open_privacy_settings(Permission p) {
    if (const char* url = settings_url(p)) _open_system_url(url);
}

bool MacImpl::open_default_browser(const std::string& url) { return _open_system_url(url); }

std::unique_ptr<CaptureBackend> MacImpl::make_capture_backend(int fps) { return make_mac_capture_backend(fps); }

void MacImpl::pin_keyboard_layout_for_listener() {
    if (g_layout_pinned) return;
    std::string error;
    if (!framework_bind("Carbon", &error)) {
        diag::console_error_line_of(kTag, "keyboard layout pin: failed to import Carbon: ", error);
        return;
    }
    try {
        KeyboardLayout snapshot = copy_current_keyboard_layout();
        std::lock_guard l(g_snapshot_mutex);
        g_snapshot = std::move(snapshot);
    } catch (const std::exception& e) {
        diag::console_error_line_of(kTag, "keyboard layout pin: snapshot failed: ", e.what());
        return;
    }
    g_layout_pinned = true;
    diag::console_line_of(kTag, "keyboard listener layout pinned");
    if (framework_bind("AppKit", nullptr)) {
        g_conversion_guarded = true;
        diag::console_line_of(kTag, "keyboard listener event conversion guarded to the main thread");
    }
}

bool MacImpl::post_left_mouse_event(std::uint32_t type, int x, int y, long click_state) {
    std::string error;
    if (!quartz_bind(&error)) return false;
    try {
        CGEventRef ev = cg_event_create_mouse_event(type, x, y, kCGMouseButtonLeft);
        if (!ev) throw std::runtime_error("the mouse event could not be created");
        if (click_state) cg_event_set_integer_field(ev, kCGMouseEventClickState, click_state);
        cg_event_post(kCGHIDEventTap, ev);
        cf_release(ev);
        sleep_(0.01);
        return true;
    } catch (const std::exception& e) {
        err_line("_post_left_mouse_event failed: ", e);
        return false;
    }
}

bool MacImpl::post_left_mouse_down(int x, int y) {
    return post_left_mouse_event(kCGEventMouseMoved, x, y) && post_left_mouse_event(kCGEventLeftMouseDown, x, y);
}

bool MacImpl::post_left_mouse_dragged(int x, int y) { return post_left_mouse_event(kCGEventLeftMouseDragged, x, y); }

bool MacImpl::post_left_mouse_up(int x, int y) { return post_left_mouse_event(kCGEventLeftMouseUp, x, y); }

bool MacImpl::perform_native_double_click(int x, int y, const std::string& button) {
    if (button != "left" || !quartz_bind(nullptr)) return false;
    // Click states 1 and 2 make the pair count as one double click.
    if (!post_left_mouse_event(kCGEventMouseMoved, x, y)) return false;
    if (!post_left_mouse_event(kCGEventLeftMouseDown, x, y, 1)) return false;
    if (!post_left_mouse_event(kCGEventLeftMouseUp, x, y, 1)) return false;
    sleep_(0.05);
    if (!post_left_mouse_event(kCGEventLeftMouseDown, x, y, 2)) return false;
    return post_left_mouse_event(kCGEventLeftMouseUp, x, y, 2);
}

bool MacImpl::perform_native_drag(const std::vector<Point>& points, const std::string& button) {
    if (points.size() < 2 || button != "left") return false;
    if (!post_left_mouse_down(points.front().x, points.front().y)) return false;
    const Point last = points.back();
    try {
        // Dragged events, not moves: the target only sees the button held
        // down through them.
        for (std::size_t i = 1; i < points.size(); ++i) {
            if (!post_left_mouse_dragged(points[i].x, points[i].y)) {
                post_left_mouse_up(last.x, last.y);
                return false;
            }
        }
    } catch (const std::exception& e) {
        err_line("perform_native_drag failed: ", e);
        post_left_mouse_up(last.x, last.y);
        return false;
    }
    return post_left_mouse_up(last.x, last.y);
}

bool MacImpl::request_microphone_access_blocking(double timeout) {
    try {
        if (!bind_framework("AVFoundation") || !bind_framework("Foundation")) return false;
        const long status = av_audio_authorization_status();
        if (status == 3) return true;
        if (status == 1 || status == 2) return false;
        // The answer arrives on a system queue, possibly after this call has
        // given up waiting: the slot is shared with the handler.
        auto slot = std::make_shared<std::atomic<int>>(-1);
        av_request_audio_access([slot](bool granted) { slot->store(granted ? 1 : 0); });
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::duration<double>(std::max(0.0, timeout));
        // Running the run loop (not sleeping) lets the system draw its dialog.
        while (slot->load() < 0 && std::chrono::steady_clock::now() < deadline) run_loop_run_for(0.1);
        if (const int v = slot->load(); v >= 0) return v == 1;
        return av_audio_authorization_status() == 3;
    } catch (const std::exception& e) {
        err_line("request_microphone_access_blocking failed: ", e);
        return false;
    }
}

void MacImpl::setup_popup_panel(WindowHandle* w) {
    if (!bind_framework("AppKit")) return;
    const NSWindowRef win = _ns_window(w);
    if (!win) return;
    try {
        if (!window_is_panel(win)) {
            diag::console_error_line_of(kTag, "setup_popup_panel: not an NSPanel");
            return;
        }
        // Non-activating: making the panel key does not bring the main
        // window forward.
        const std::uint64_t mask = window_style_mask(win);
        if (!(mask & NSNonactivatingPanelMask)) window_set_style_mask(win, mask | NSNonactivatingPanelMask);
        window_set_hides_on_deactivate(win, false);
        window_set_level(win, NSFloatingWindowLevel);
        diag::console_line_of(kTag, "setup_popup_panel: configured OK");
    } catch (const std::exception& e) {
        err_line("setup_popup_panel failed: ", e);
    }
}

void MacImpl::bring_popup_to_front(WindowHandle* w) {
    if (!bind_framework("AppKit")) return;
    const NSWindowRef win = _ns_window(w);
    if (!win) return;
    try {
        window_set_level(win, NSFloatingWindowLevel);
        window_make_key_and_order_front(win);
    } catch (const std::exception& e) {
        err_line("bring_popup_to_front failed: ", e);
    }
}

std::string MacImpl::bundle_icon_path() const {
    std::string exe = exe_override_;
    if (exe.empty()) exe = QCoreApplication::applicationFilePath().toStdString();
    std::replace(exe.begin(), exe.end(), '\\', '/');
    if (exe.find("/Contents/MacOS/") == std::string::npos) return {};
    const fs::path resources = (fs::path(exe).parent_path() / ".." / "Resources").lexically_normal();
    std::error_code ec;
    for (const char* name : {"AppIcon.icns", "icon.icns"})
        if (fs::is_regular_file(resources / name, ec)) return (resources / name).string();
    return {};
}

bool MacImpl::bundle_has_asset_catalog() const {
    const std::string icon = bundle_icon_path();
    std::error_code ec;
    return !icon.empty() && fs::is_regular_file(fs::path(icon).parent_path() / "Assets.car", ec);
}

namespace {

long largest_pixel_side(NSImageRef image) {
    long side = 0;
    try {
        const auto [w, h] = image_size(image);
        side = std::max({side, static_cast<long>(w), static_cast<long>(h)});
    } catch (...) {
    }
    try {
        for (const auto& [w, h] : image_rep_pixel_sizes(image)) side = std::max({side, w, h});
    } catch (...) {
    }
    return side;
}

}  // namespace

NSImageRef MacImpl::dock_image() {
    if (const NSImageRef named = image_named("AppIcon"); named && largest_pixel_side(named) >= 128) return named;
    const std::string path = bundle_icon_path();
    if (path.empty()) return 0;
    const NSImageRef img = image_from_file(path);
    if (!img) return 0;
    const long side = largest_pixel_side(img);
    const double points = side == 0 ? 512.0 : double(std::max(512L, side));
    image_set_size(img, points, points);
    return img;
}

bool MacImpl::sync_mac_application_icon() {
    if (!bind_framework("AppKit")) return false;
    try {
        // Cleared first, so the system can fall back to the bundle's own icon.
        app_set_icon_image(0);
        if (bundle_has_asset_catalog()) return true;
        if (const NSImageRef img = dock_image()) app_set_icon_image(img);
        return true;
    } catch (const std::exception& e) {
        err_line("sync_mac_application_icon failed: ", e);
        return false;
    }
}

bool MacImpl::restore_dock_activation_policy() {
    if (!bind_framework("AppKit")) return false;
    try {
        app_set_activation_policy(NSApplicationActivationPolicyRegular);
        if (app_activation_policy() != NSApplicationActivationPolicyRegular) return false;
    } catch (const std::exception& e) {
        err_line("restore_dock_activation_policy failed: ", e);
        return false;
    }
    sync_mac_application_icon();
    return true;
}

void MacImpl::schedule_sync_mac_application_icon(std::vector<int> delays_ms) {
    auto* app = QCoreApplication::instance();
    if (!app) return;
    // Qt may flip the icon again after the tray icon shows: repeat for a while.
    // Through the selected implementation at each firing, never a pointer
    // that may be gone by then.
    for (int ms : delays_ms)
        QTimer::singleShot(ms, app, [] {
            if (MacImpl* m = mac_extras()) m->sync_mac_application_icon();
        });
}

void MacImpl::schedule_restore_dock_activation_policy(std::vector<int> delays_ms) {
    auto* app = QCoreApplication::instance();
    if (!app) return;
    for (int ms : delays_ms)
        QTimer::singleShot(ms, app, [] {
            if (MacImpl* m = mac_extras()) m->restore_dock_activation_policy();
        });
}

MacImpl* mac_extras() {
    try {
        return dynamic_cast<MacImpl*>(&impl());
    } catch (...) {
        return nullptr;
    }
}

}  // namespace zephra::platform::mac
