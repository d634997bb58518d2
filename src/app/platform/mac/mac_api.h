#pragma once

// The few Keychain Services calls the macOS credential store uses, named in
// our own terms. On macOS they wrap the generic-password item calls of the
// Security framework (login keychain); on other systems an in-memory
// stand-in serves, so the store's logic builds and is tested everywhere.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace zephra::platform::mac_api {

using OSStatus = std::int32_t;
inline constexpr OSStatus errSecSuccess = 0;
inline constexpr OSStatus errSecItemNotFound = -25300;
inline constexpr OSStatus errSecDuplicateItem = -25299;

OSStatus keychain_add_generic_password(const std::string& service, const std::string& account,
                                       const std::string& data);
OSStatus keychain_update_generic_password(const std::string& service, const std::string& account,
                                          const std::string& data);
OSStatus keychain_find_generic_password(const std::string& service, const std::string& account, std::string* data);
OSStatus keychain_delete_generic_password(const std::string& service, const std::string& account);

// Stand-in only: forget every item, and make the next call answer `status`.
void standin_reset();
void standin_fail_next(OSStatus status);

// Quartz keyboard events, for posting key chords. Events are created with
// no event source and posted at an event-tap location.
struct QuartzEvent;
using CGEventRef = QuartzEvent*;
using CGEventFlags = std::uint64_t;
using CGKeyCode = std::uint16_t;
using CGEventTapLocation = std::uint32_t;
inline constexpr CGEventFlags kCGEventFlagMaskShift = 0x00020000;
inline constexpr CGEventFlags kCGEventFlagMaskControl = 0x00040000;
inline constexpr CGEventFlags kCGEventFlagMaskAlternate = 0x00080000;
inline constexpr CGEventFlags kCGEventFlagMaskCommand = 0x00100000;

// Reaches the event functions; false with `error` set when they cannot be.
bool quartz_bind(std::string* error);
// Null when the event cannot be created.
CGEventRef cg_event_create_keyboard_event(CGKeyCode key, bool key_down);
void cg_event_set_flags(CGEventRef event, CGEventFlags flags);
void cg_event_post(CGEventTapLocation tap, CGEventRef event);
void cf_release(CGEventRef event);

// Stand-in only: the calls made ("down 55", "flags 1048576", "post 0",
// "release", ...), forgetting them; quartz_bind fails with `error` while it
// is non-empty; the n-th event creation from now fails (0: none).
std::vector<std::string> standin_quartz_calls();
void standin_quartz_reset(std::string bind_error = {}, int fail_create_nth = 0);

// Update hand-over: starts `program` (found on the path) with `args`, no
// shell, no inherited handles, without waiting. False with `error` set when
// it cannot be started.
bool spawn_detached(const std::string& program, const std::vector<std::string>& args, std::string* error);

// Stand-in only: the starts made (program, then its arguments), forgetting
// them; the next start fails with `error` when it is non-empty.
std::vector<std::vector<std::string>> standin_spawned();
void standin_fail_next_spawn(const std::string& error);

// Mouse events at global coordinates (top-left origin, no flip), and the
// integer fields of an event.
CGEventRef cg_event_create_mouse_event(std::uint32_t type, double x, double y, std::uint32_t button);
void cg_event_set_integer_field(CGEventRef event, std::uint32_t field, std::int64_t value);
// The Unicode string a keyboard event carries (UTF-16 code units).
void cg_event_set_unicode_string(CGEventRef event, const std::u16string& text);

// ---- Frameworks ----

// Binds framework `name` ("AppKit", "Quartz", "ApplicationServices",
// "AVFoundation", "Foundation", "IOKit", "ScreenCaptureKit", "CoreMedia");
// false with `error` set when it cannot be.
bool framework_bind(const std::string& name, std::string* error);

// Thrown by a call whose function, class or constant this system lacks.
// Every other failure of a call (an Objective-C exception) is a plain
// std::runtime_error.
struct Missing : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// ---- Windows (AppKit) ----

using NSWindowRef = std::uintptr_t;  // 0: none
using NSScreenRef = std::uintptr_t;
using NSButtonRef = std::uintptr_t;

// The window holding the view at `view` (a native window id); 0 when none.
NSWindowRef view_window(std::uintptr_t view);
long window_number(NSWindowRef window);
void window_set_sharing_type(NSWindowRef window, int type);
void window_set_level(NSWindowRef window, int level);
void window_set_hides_on_deactivate(NSWindowRef window, bool hides);
void window_set_can_hide(NSWindowRef window, bool can_hide);
void window_set_ignores_mouse_events(NSWindowRef window, bool ignores);
bool window_is_panel(NSWindowRef window);
std::uint64_t window_style_mask(NSWindowRef window);
void window_set_style_mask(NSWindowRef window, std::uint64_t mask);
void window_make_key_and_order_front(NSWindowRef window);

// Arrangement actions, each with a nil sender.
void window_zoom(NSWindowRef window);
void window_miniaturize(NSWindowRef window);
void window_center(NSWindowRef window);
void window_toggle_full_screen(NSWindowRef window);
struct MacRect {
    double x = 0, y = 0, width = 0, height = 0;
};
NSScreenRef window_screen(NSWindowRef window);  // 0: none
NSScreenRef main_screen();                      // 0: none
MacRect screen_visible_frame(NSScreenRef screen);
void window_set_frame(NSWindowRef window, const MacRect& frame, bool display, bool animate);

// The title bar's standard close button; 0 when the window has none.
NSButtonRef window_close_button(NSWindowRef window);
bool button_is_enabled(NSButtonRef button);
bool button_is_hidden(NSButtonRef button);
void button_set_enabled(NSButtonRef button, bool enabled);
void button_set_hidden(NSButtonRef button, bool hidden);

// ---- Menus of the shared application ----

using NSMenuRef = std::uintptr_t;
using NSMenuItemRef = std::uintptr_t;
NSMenuRef app_main_menu();  // 0: none
std::vector<NSMenuItemRef> menu_items(NSMenuRef menu);
NSMenuRef item_submenu(NSMenuItemRef item);  // 0: none
std::optional<std::string> item_title(NSMenuItemRef item);
void item_set_title(NSMenuItemRef item, const std::string& title);

// ---- Application icon and Dock ----

using NSImageRef = std::uintptr_t;
void app_set_icon_image(NSImageRef image);  // 0 clears it
NSImageRef image_named(const std::string& name);        // 0: none
NSImageRef image_from_file(const std::string& path);    // 0: none
std::pair<double, double> image_size(NSImageRef image);  // points
std::vector<std::pair<long, long>> image_rep_pixel_sizes(NSImageRef image);
void image_set_size(NSImageRef image, double width, double height);
inline constexpr long NSApplicationActivationPolicyRegular = 0;
void app_set_activation_policy(long policy);
long app_activation_policy();

// ---- Privacy permissions ----

bool cg_preflight_screen_capture_access();
bool cg_request_screen_capture_access();
bool ax_is_process_trusted();
// IOHIDCheckAccess of the IOKit framework.
std::uint32_t iohid_check_access(std::uint32_t request_type);
// AVCaptureDevice's authorization status for audio.
long av_audio_authorization_status();
// Asks for audio access; `done` runs later on a system queue.
void av_request_audio_access(std::function<void(bool granted)> done);
// Runs the calling thread's run loop for up to `seconds`.
void run_loop_run_for(double seconds);

// Opens `url` through the shared workspace; the workspace's answer.
bool workspace_open_url(const std::string& url);

// ---- General pasteboard ----

void pasteboard_clear();
// The system's plain-string type constant, when the pasteboard class has one.
std::optional<std::string> pasteboard_string_type();
bool pasteboard_set_string(const std::string& text, const std::string& type);

// ---- Keyboard layout (text input sources) ----

// The keyboard type and the current layout's translation data; main thread.
struct KeyboardLayout {
    std::uint32_t keyboard_type = 0;
    std::vector<std::uint8_t> layout_data;
};
KeyboardLayout copy_current_keyboard_layout();

// ---- Global input: listen-only event taps ----

// A Quartz event tap lives on the run loop of the thread that made it and
// calls back on that thread, once per event, in the order events happen.
using CFMachPortRef = std::uintptr_t;  // 0: none
using CFRunLoopRef = std::uintptr_t;
using CGEventType = std::uint32_t;
using CGEventMask = std::uint64_t;
using EventTapCallback = std::function<void(CGEventType type, CGEventRef event)>;
// A listen-only tap at the session level for the event types in `mask`; 0
// when the system refuses it (no input-monitoring access).
CFMachPortRef cg_event_tap_create_listen_only(CGEventMask mask, EventTapCallback callback);
void cg_event_tap_enable(CFMachPortRef tap, bool enable);
// The calling thread's run loop, and the tap's source added to it.
CFRunLoopRef cf_run_loop_get_current();
void cf_run_loop_add_tap(CFRunLoopRef loop, CFMachPortRef tap);
// Makes a run of `loop` (run_loop_run_for on its thread) return now.
void cf_run_loop_stop(CFRunLoopRef loop);
// Invalidates the tap, removes its source and gives up both.
void cf_release_tap(CFMachPortRef tap);

// What a tapped event carries.
struct MacPoint {
    double x = 0, y = 0;
};
MacPoint cg_event_get_location(CGEventRef event);  // global, top-left origin
std::int64_t cg_event_get_integer_value_field(CGEventRef event, std::uint32_t field);
CGEventFlags cg_event_get_flags(CGEventRef event);
// The subtype and first data word of a system-defined event, read through
// AppKit's event conversion.
std::pair<long, long> ns_event_system_defined_fields(CGEventRef event);
// UCKeyTranslate of one key with `layout`, no dead-key state kept, with
// Carbon modifier bits (shift 0x02, caps lock 0x04, option 0x08, control
// 0x10); the characters it produces (maybe none).
std::u16string uc_key_translate(const KeyboardLayout& layout, std::uint16_t key_code, bool key_down,
                                std::uint32_t modifier_state);

// ---- ScreenCaptureKit ----

struct ScDisplay {
    std::uintptr_t ref = 0;
    int width = 0;
    int height = 0;
};
struct ScWindow {
    std::uintptr_t ref = 0;
    long window_id = 0;
};
struct ShareableContent {
    std::vector<ScDisplay> displays;
    std::vector<ScWindow> windows;
};
// `done` runs later, on a system queue, with the content or an error text.
void sc_get_shareable_content(std::function<void(std::optional<ShareableContent>, std::string error)> done);
using ScFilterRef = std::uintptr_t;
using ScStreamRef = std::uintptr_t;
ScFilterRef sc_filter_excluding(const ScDisplay& display, const std::vector<ScWindow>& excluded);
struct ScStreamConfig {
    int width = 0;
    int height = 0;
    std::int64_t interval_value = 1;       // minimum frame interval: value / timescale s
    std::int32_t interval_timescale = 1;
    std::uint32_t pixel_format = 0;
};
inline constexpr std::uint32_t kPixelFormat32BGRA = 1111970369;  // 'BGRA'
inline constexpr int kScStreamOutputTypeScreen = 0;
ScStreamRef sc_stream_create(ScFilterRef filter, const ScStreamConfig& config);
using SampleBufferRef = std::uintptr_t;
// Adds the screen output; `handler` runs on a queue of the system's choosing.
bool sc_stream_add_output(ScStreamRef stream, int type, std::function<void(SampleBufferRef)> handler,
                          std::string* error);
// Each `done` runs later with an error text (empty: none).
void sc_stream_start(ScStreamRef stream, std::function<void(std::string error)> done);
void sc_stream_update_filter(ScStreamRef stream, ScFilterRef filter, std::function<void(std::string error)> done);
void sc_stream_stop(ScStreamRef stream, std::function<void(std::string error)> done);
// Gives up this program's reference to a filter or stream.
void sc_release(std::uintptr_t object);

// A sample buffer's image (a pixel buffer); 0 when it carries none.
using PixelBufferRef = std::uintptr_t;
PixelBufferRef cm_sample_buffer_image(SampleBufferRef buffer);
void cv_lock_base_address(PixelBufferRef pixels, std::uint64_t flags);
void cv_unlock_base_address(PixelBufferRef pixels, std::uint64_t flags);
std::size_t cv_width(PixelBufferRef pixels);
std::size_t cv_height(PixelBufferRef pixels);
std::size_t cv_bytes_per_row(PixelBufferRef pixels);
const std::uint8_t* cv_base_address(PixelBufferRef pixels);

// ---- Pointer, wheel, displays and screen pixels of the input carrier (Quartz) ----

// A scroll-wheel event in lines: wheel 1 vertical (positive up), wheel 2
// horizontal (positive left). Null when it cannot be created.
CGEventRef cg_event_create_scroll_wheel_event(std::int32_t wheel1, std::int32_t wheel2);
// The pointer's location now (an event made without a source), global,
// top-left origin.
MacPoint cg_pointer_location();
// CGDisplayBounds of the main display, and of every active display.
MacRect cg_main_display_bounds();
std::vector<MacRect> cg_active_display_bounds();
// CGWindowListCreateImage of `area` (global points, on-screen windows),
// drawn into a bitmap of `width` x `height` pixels: rows of B, G, R, A.
// False when no image could be made.
bool cg_copy_screen_bgra(const MacRect& area, int width, int height, std::vector<std::uint8_t>* bgra);

// Stand-in only: the pointer location, the displays (the first is the
// main one), and whether screen copies fail; copied pixels are blue = x,
// green = y (modulo 256), red 0x80 in the area's points.
void standin_quartz_screen(MacPoint pointer, std::vector<MacRect> displays, bool copy_fails = false);

// ---- Stand-in only: windows, permissions, menus, pasteboard, capture ----

// Forgets every window, script and recorded call.
void standin_native_reset();
// The calls made, one text each ("setSharingType 7 0", ...), forgetting them.
std::vector<std::string> standin_native_calls();
// framework_bind fails for `name` with `error`.
void standin_missing_framework(const std::string& name, const std::string& error);
// The named call ("setSharingType", "CGPreflightScreenCaptureAccess", ...)
// throws `error`, as Missing when `missing`.
void standin_fail_call(const std::string& call, const std::string& error, bool missing = false);
// What a scalar call answers ("CGPreflightScreenCaptureAccess",
// "CGRequestScreenCaptureAccess", "AXIsProcessTrusted", "IOHIDCheckAccess",
// "authorizationStatusForMediaType", "openURL", "activationPolicy").
void standin_answer(const std::string& call, std::int64_t value);

// The window of a native view, and its state.
struct StandinWindow {
    long number = 0;
    bool panel = false;
    std::uint64_t style_mask = 0;
    int sharing_type = 1;
    int level = 0;
    bool hides_on_deactivate = true;
    bool can_hide = true;
    bool ignores_mouse = false;
    bool has_close_button = true;
    bool close_enabled = true;
    bool close_hidden = false;
    bool has_screen = true;
    MacRect frame;
};
void standin_add_window(std::uintptr_t view, const StandinWindow& window);
// A view looked up without a window of its own gets a copy of `window`
// (none: such views have no window), for windows a test does not make
// itself; the views that have a window.
void standin_adopt_unknown_views(std::optional<StandinWindow> window);
std::vector<std::uintptr_t> standin_window_views();
StandinWindow standin_window(std::uintptr_t view);
void standin_set_main_screen(bool exists);
// The microphone request's answer (none: the user never answers) and the
// status read afterwards.
void standin_microphone_answer(std::optional<bool> answer, long status_after);

// The application menu: none, or one without a submenu, or these entries.
void standin_set_app_menu(bool has_main_menu, bool has_submenu, std::vector<std::optional<std::string>> titles);
std::string standin_app_menu_title();
std::vector<std::optional<std::string>> standin_app_menu_titles();

// The pasteboard's string-type constant (none: the class has none) and the
// types whose write fails; what it holds.
void standin_pasteboard_script(std::optional<std::string> type_constant, std::vector<std::string> failing_types);
std::string standin_pasteboard_text();

// Images: "AppIcon" by name and files by path, with their pixel sizes.
void standin_add_image(const std::string& name_or_path, long pixel_width, long pixel_height);

// ScreenCaptureKit: the shareable content (none with `error`), or no answer
// at all; the start and filter-update answers ("": success; `no_answer`
// leaves the caller waiting).
void standin_sc_content(std::optional<ShareableContent> content, std::string error = {}, bool answers = true);
void standin_sc_script(std::string add_output_error, std::string start_error, bool start_answers = true);
void standin_sc_update_answers(std::vector<std::optional<std::string>> answers);
// Hands one BGRA image to the stream's output handler, on the calling
// thread; `with_image` false sends a buffer without an image.
void standin_sc_deliver(int width, int height, std::size_t stride, std::vector<std::uint8_t> bytes,
                        bool with_image = true);
// Pixel buffers locked and not unlocked.
int standin_cv_locked();

// Event taps: events posted here reach every enabled tap whose mask holds
// their type, on the tap's own thread; a refused tap is 0.
struct StandinTapEvent {
    CGEventType type = 0;
    MacPoint location;
    std::vector<std::pair<std::uint32_t, std::int64_t>> fields;
    CGEventFlags flags = 0;
    long subtype = 0;  // system-defined events
    long data1 = 0;
};
// What UCKeyTranslate answers for a key: without modifiers, with shift, with
// option (empty: no character); control turns a letter into its control
// character. Keys not scripted answer nothing.
void standin_set_key_chars(std::uint16_t key_code, std::u16string plain, std::u16string shifted,
                           std::u16string optioned);
void standin_tap_refuse(bool refuse);
void standin_tap_post(const StandinTapEvent& event);
// The system switches every live tap off (time-out), telling each.
void standin_tap_disable_all();
// Waits until every posted event was handed to its taps; false on time-out.
bool standin_tap_drain(double timeout_seconds);
// Taps made and not released; calls made ("tapCreate 4194304", "tapEnable 1", ...).
int standin_live_taps();
std::vector<std::string> standin_tap_calls();
void standin_tap_reset();

// ---- Processes and their TCP sockets (libproc) ----

// proc_listpids of the processes whose effective user is `uid`: false when
// the list cannot be read.
bool proc_list_user_pids(std::uint32_t uid, std::vector<std::int32_t>* pids);
// proc_pidinfo's descriptor list of `pid`, only the descriptors that are
// sockets: false when it cannot be read (the process ended, or it is not
// ours to inspect).
bool proc_socket_descriptors(std::int32_t pid, std::vector<std::int32_t>* fds);
// proc_pidfdinfo's socket information of a TCP socket: IPv4 addresses as
// IPv4-mapped IPv6 ones, ports in host order, the TCP state (TSI_S_*) and
// the user that created the socket. Nothing when `fd` is no TCP socket or
// cannot be read.
inline constexpr int TSI_S_LISTEN = 1;
struct ProcTcpSocket {
    std::array<std::uint8_t, 16> local_addr{};
    std::uint16_t local_port = 0;
    std::array<std::uint8_t, 16> remote_addr{};
    std::uint16_t remote_port = 0;
    int state = 0;
    std::uint32_t uid = 0;
};
std::optional<ProcTcpSocket> proc_tcp_socket(std::int32_t pid, std::int32_t fd);
// geteuid.
std::uint32_t current_effective_uid();

// Stand-in only: this process's effective user, the processes (pid, its
// effective user, its TCP sockets by descriptor), processes whose
// descriptors cannot be read, a failing process list, and the calls made
// ("proc_listpids 501", "PROC_PIDLISTFDS 77", "PROC_PIDFDSOCKETINFO 77 5"),
// forgetting them.
struct StandinProcess {
    std::int32_t pid = 0;
    std::uint32_t uid = 0;
    std::vector<std::pair<std::int32_t, ProcTcpSocket>> sockets;
    bool unreadable = false;
};
void standin_set_processes(std::uint32_t my_uid, std::vector<StandinProcess> processes, bool list_fails = false);
std::vector<std::string> standin_proc_calls();
void standin_proc_reset();

}  // namespace zephra::platform::mac_api
