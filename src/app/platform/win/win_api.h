#pragma once

// The few Credential Manager calls the Windows credential store uses, named
// in our own terms. On Windows they wrap the generic-credential calls of
// advapi32; on other systems an in-memory stand-in serves, so the store's
// logic builds and is tested everywhere.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace zephra::platform::win_api {

inline constexpr std::uint32_t kErrorNotFound = 1168;
// Largest blob one generic credential holds.
inline constexpr std::size_t kMaxCredentialBlobSize = 5 * 512;

// Each returns true on success; last_error() then tells why not.
bool cred_write_generic(const std::string& target, const std::string& user, const std::string& blob);
bool cred_read_generic(const std::string& target, std::string* blob);
bool cred_delete_generic(const std::string& target);
std::uint32_t last_error();

// Stand-in only: forget every credential, and make the next call fail with `code`.
void standin_reset();
void standin_fail_next(std::uint32_t code);

// Display monitors: calls `visit` with each monitor's rectangle (virtual
// screen coordinates) in the system's order, as long as it answers true.
// False when the enumeration failed.
struct RECT {
    std::int32_t left, top, right, bottom;
};
bool enum_display_monitors(const std::function<bool(const RECT&)>& visit);

// Synthetic input, laid out as the system's records (40 bytes per INPUT in a
// 64-bit process: the mouse member is the union's largest).
inline constexpr std::uint32_t INPUT_MOUSE = 0;
inline constexpr std::uint32_t MOUSEEVENTF_HWHEEL = 0x1000;
struct MOUSEINPUT {
    std::int32_t dx;
    std::int32_t dy;
    std::uint32_t mouseData;
    std::uint32_t dwFlags;
    std::uint32_t time;
    std::uintptr_t dwExtraInfo;
};
inline constexpr std::uint32_t INPUT_KEYBOARD = 1;
inline constexpr std::uint32_t KEYEVENTF_KEYUP = 0x2;
inline constexpr std::uint16_t VK_CONTROL = 0x11;
struct KEYBDINPUT {
    std::uint16_t wVk;
    std::uint16_t wScan;
    std::uint32_t dwFlags;
    std::uint32_t time;
    std::uintptr_t dwExtraInfo;
};
struct INPUT {
    std::uint32_t type;
    union U {
        MOUSEINPUT mi;
        KEYBDINPUT ki;
    } u;
};
// The number of events inserted.
std::uint32_t send_input(std::uint32_t count, const INPUT* inputs, int size);

// Stand-in only: the monitors to report, and the inputs sent (with the size
// each call passed), forgetting them.
void standin_set_monitors(std::vector<RECT> monitors);
struct SentInput {
    INPUT input;
    int size;
};
std::vector<SentInput> standin_sent_inputs();

// Update hand-over: one string value under HKEY_CURRENT_USER (default
// registry view), and a process started detached that outlives us.
enum class RegRead { ok, missing, not_string };
RegRead reg_read_hkcu_string(const std::string& subkey, const std::string& value, std::string* out);
inline constexpr std::uint32_t DETACHED_PROCESS = 0x00000008;
inline constexpr std::uint32_t CREATE_NEW_PROCESS_GROUP = 0x00000200;
inline constexpr std::uint32_t CREATE_BREAKAWAY_FROM_JOB = 0x01000000;
inline constexpr std::uint32_t CREATE_NO_WINDOW = 0x08000000;
// Searches `program` on the path, inherits no handles, does not wait. False
// with `error` set when the process cannot be created.
bool create_detached_process(const std::string& program, const std::vector<std::string>& args,
                             std::uint32_t creation_flags, const std::string& working_dir, std::string* error);

// Stand-in only: registry values (nullopt removes one; `as_string` false
// stores a non-string value), the processes started, and a failure for the
// next start.
void standin_set_registry_value(const std::string& subkey, const std::string& value,
                                const std::optional<std::string>& data, bool as_string = true);
struct StartedProcess {
    std::string program;
    std::vector<std::string> args;
    std::uint32_t creation_flags;
    std::string working_dir;
};
std::vector<StartedProcess> standin_started_processes();
void standin_fail_next_start(const std::string& error);

// ---- Windows of this process (user32, dwmapi) ----

// A window handle read as an integer (0: none).
using Hwnd = std::uintptr_t;

// Thrown by a call below when its function cannot be reached (not exported
// by this system) or the call could not be made at all. A refusal that the
// system reports through the call's result is an answer, not this.
struct CallUnavailable : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// SetWindowDisplayAffinity: non-zero on success.
std::int32_t set_window_display_affinity(Hwnd window, std::uint32_t affinity);
// GetWindowLongW / SetWindowLongW.
std::int32_t get_window_long(Hwnd window, std::int32_t index);
std::int32_t set_window_long(Hwnd window, std::int32_t index, std::int32_t value);
// Whether the pointer-width accessors are exported (not by 32-bit user32).
bool has_window_long_ptr();
// GetWindowLongPtrW / SetWindowLongPtrW.
std::intptr_t get_window_long_ptr(Hwnd window, std::int32_t index);
std::intptr_t set_window_long_ptr(Hwnd window, std::int32_t index, std::intptr_t value);
// SetWindowPos.
void set_window_pos(Hwnd window, Hwnd insert_after, std::int32_t x, std::int32_t y, std::int32_t cx,
                    std::int32_t cy, std::uint32_t flags);
// DwmSetWindowAttribute: an HRESULT (0 on success).
std::int32_t dwm_set_window_attribute(Hwnd window, std::uint32_t attribute, const void* value,
                                      std::uint32_t size);
// GetForegroundWindow: 0 when no window has the foreground.
Hwnd get_foreground_window();
// GetWindowThreadProcessId: the thread that made `window`; 0 when there is
// no such window.
std::uint32_t get_window_thread_id(Hwnd window);
// AttachThreadInput: the input of thread `attach` joins (`on`) or leaves that
// of thread `attach_to`; false when refused.
bool attach_thread_input(std::uint32_t attach, std::uint32_t attach_to, bool on);
// BringWindowToTop and SetForegroundWindow: false when refused.
bool bring_window_to_top(Hwnd window);
bool set_foreground_window(Hwnd window);

// ---- Process DPI awareness, cursor and buttons (shcore, user32) ----

// SetProcessDpiAwareness of shcore: an HRESULT (0 on success).
inline constexpr std::int32_t PROCESS_PER_MONITOR_DPI_AWARE = 2;
std::int32_t set_process_dpi_awareness(std::int32_t awareness);
// SetProcessDPIAware of user32 (system-wide awareness): non-zero on success.
std::int32_t set_process_dpi_aware();
// SetCursorPos, in screen pixels: non-zero on success.
std::int32_t set_cursor_pos(std::int32_t x, std::int32_t y);
// mouse_event: one button event; without MOUSEEVENTF_MOVE and with dx = dy
// = 0 it acts where the cursor is.
inline constexpr std::uint32_t MOUSEEVENTF_LEFTDOWN = 0x0002, MOUSEEVENTF_LEFTUP = 0x0004,
                               MOUSEEVENTF_RIGHTDOWN = 0x0008, MOUSEEVENTF_RIGHTUP = 0x0010,
                               MOUSEEVENTF_MIDDLEDOWN = 0x0020, MOUSEEVENTF_MIDDLEUP = 0x0040;
void mouse_event(std::uint32_t flags, std::int32_t dx, std::int32_t dy, std::uint32_t data,
                 std::uintptr_t extra_info);

// ---- Shell and processes ----

// ShellExecuteW with no verb and a normally shown window. False with the
// operating-system error in `error` when the shell refused.
bool shell_open(const std::string& target, std::string* error);
// CreateProcessW of the command interpreter (%ComSpec%) with `arguments`
// appended to its command line as they stand, inheriting no handles, not
// waited for. False with the error in `error` when it could not start.
bool start_command_interpreter(const std::string& arguments, std::string* error);

// ---- Clipboard (Unicode text) ----

// Opens the clipboard, empties it and sets the text; false when any step
// failed (another program holding the clipboard open, ...).
bool clipboard_set_text(const std::string& utf8);
// The clipboard's Unicode text; nothing when it holds none or cannot be
// read. `unreadable`, when given, tells the two apart: true when the
// clipboard holds text but could not be opened (another program holding it
// open) or its text could not be fetched.
std::optional<std::string> clipboard_get_text(bool* unreadable = nullptr);
// Empties the clipboard; false when it cannot be opened.
bool clipboard_empty();

// ---- Desktop duplication (the DXGI capture library) ----

struct DuplicationDevice;
// Loads the capture library; throws when it cannot be loaded.
void duplication_bind();
// A duplication device for output `index` of the default adapter; null when
// the library answers with none; throws when creating it fails.
DuplicationDevice* duplication_create(int index);
void duplication_size(DuplicationDevice* device, int* width, int* height);
// One mapped desktop image: `height` rows of `stride` bytes, each starting
// with `width` pixels of B, G, R, A.
struct BgraView {
    const std::uint8_t* data = nullptr;
    int width = 0;
    int height = 0;
    std::size_t stride = 0;
};
// Grabs once: false when the desktop has nothing new; throws when the grab
// fails. The view stays valid until the next grab or release.
bool duplication_grab(DuplicationDevice* device, BgraView* out);
// Releases the device; may throw.
void duplication_release(DuplicationDevice* device);

// ---- Global input: low-level hooks and key translation ----

// A low-level hook runs its procedure on the thread that installed it,
// while that thread waits in get_message(); the procedure answers true to
// swallow the event (it then reaches no window and no later hook).
inline constexpr int WH_KEYBOARD_LL = 13;
inline constexpr int WH_MOUSE_LL = 14;
inline constexpr std::uint32_t WM_KEYDOWN = 0x0100, WM_KEYUP = 0x0101, WM_SYSKEYDOWN = 0x0104, WM_SYSKEYUP = 0x0105;
inline constexpr std::uint32_t WM_MOUSEMOVE = 0x0200, WM_LBUTTONDOWN = 0x0201, WM_LBUTTONUP = 0x0202,
                               WM_RBUTTONDOWN = 0x0204, WM_RBUTTONUP = 0x0205, WM_MBUTTONDOWN = 0x0207,
                               WM_MBUTTONUP = 0x0208, WM_MOUSEWHEEL = 0x020A, WM_XBUTTONDOWN = 0x020B,
                               WM_XBUTTONUP = 0x020C, WM_MOUSEHWHEEL = 0x020E;
inline constexpr std::uint32_t LLKHF_EXTENDED = 0x01, LLKHF_INJECTED = 0x10, LLKHF_UP = 0x80;
struct KBDLLHOOKSTRUCT {
    std::uint32_t vkCode;
    std::uint32_t scanCode;
    std::uint32_t flags;
    std::uint32_t time;
    std::uintptr_t dwExtraInfo;
};
struct POINT {
    std::int32_t x, y;
};
struct MSLLHOOKSTRUCT {
    POINT pt;
    std::uint32_t mouseData;  // high word: wheel delta (signed) or X button
    std::uint32_t flags;
    std::uint32_t time;
    std::uintptr_t dwExtraInfo;
};
using Hhook = std::uintptr_t;  // 0: none
// `info` is a KBDLLHOOKSTRUCT or an MSLLHOOKSTRUCT, by the hook's kind.
using LowLevelProc = std::function<bool(std::uint32_t message, const void* info)>;
// SetWindowsHookExW for the calling thread; 0 when refused (last_error()).
Hhook set_low_level_hook(int hook_id, LowLevelProc proc);
bool unhook(Hhook hook);
std::uint32_t current_thread_id();
// Makes sure the calling thread has a message queue (PeekMessage).
void ensure_message_queue();
// GetMessageW of the calling thread, dispatching what arrives: 0 on WM_QUIT,
// -1 on failure, else positive.
int get_message();
// PostThreadMessageW(WM_QUIT); false when the thread has no queue.
bool post_quit_to_thread(std::uint32_t thread_id);
// GetAsyncKeyState / GetKeyState.
std::int16_t get_async_key_state(int vk);
std::int16_t get_key_state(int vk);
// The keyboard layout of the foreground window's thread.
std::uintptr_t foreground_keyboard_layout();
// ToUnicodeEx: the number of UTF-16 units put in `out`, negative for a dead
// key, 0 for none.
int to_unicode_ex(std::uint32_t vk, std::uint32_t scan, const std::uint8_t key_state[256], std::u16string* out,
                  std::uint32_t flags, std::uintptr_t layout);

// ---- Pointer, keys and screen pixels of the input carrier (user32, gdi32) ----

inline constexpr std::uint32_t MOUSEEVENTF_WHEEL = 0x0800;
inline constexpr std::uint32_t KEYEVENTF_EXTENDEDKEY = 0x1, KEYEVENTF_UNICODE = 0x4;
inline constexpr std::int32_t WHEEL_DELTA = 120;
inline constexpr int SM_CXSCREEN = 0, SM_CYSCREEN = 1;
// GetCursorPos: false when it failed.
bool get_cursor_pos(POINT* out);
// GetSystemMetrics.
int get_system_metrics(int index);
// VkKeyScanW for the keyboard layout of this thread: the virtual key in the
// low byte, the shift state in the high byte; -1 when no key makes `ch`.
std::int16_t vk_key_scan(char16_t ch);
// BitBlt of a rectangle of the screen (virtual-screen coordinates) into a
// 32-bit top-down bitmap read back with GetDIBits: `height` rows of `width`
// pixels of B, G, R, unused byte. False when a step failed.
bool screen_copy_bgra(std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height,
                      std::vector<std::uint8_t>* bgra);

// ---- Start-up (advapi32 registry, kernel32 environment, shell32, user32) ----

// The two registry roots start-up reads.
enum class RegRoot { local_machine, current_user };
// Value types: a string, and a string holding %NAME% references.
inline constexpr std::uint32_t REG_SZ = 1, REG_EXPAND_SZ = 2;
struct RegValue {
    std::uint32_t type = 0;
    std::string data;  // UTF-8; string values without their terminating null
};
// RegOpenKeyExW (read access) and RegQueryValueExW, the key closed again:
// false when the key cannot be opened or the value cannot be read. Throws
// CallUnavailable when the registry functions cannot be reached.
bool reg_query_value(RegRoot root, const std::string& subkey, const std::string& value, RegValue* out);
// ExpandEnvironmentStringsW against this process's environment: references
// to variables that are not defined stay as written. Nothing when the
// expansion failed.
std::optional<std::string> expand_environment_strings(const std::string& text);
// Sets a variable of this process's environment (the C runtime's copy and
// the system's, so children see it too); false when refused.
bool set_environment_variable(const std::string& name, const std::string& value);
// SetCurrentProcessExplicitAppUserModelID: an HRESULT (0 on success);
// throws CallUnavailable when shell32 does not export it.
std::int32_t set_current_process_explicit_app_user_model_id(const std::string& id);
// AllowSetForegroundWindow; ASFW_ANY lets any process take the foreground.
inline constexpr std::uint32_t ASFW_ANY = 0xFFFFFFFFu;
bool allow_set_foreground_window(std::uint32_t process_id);
// LoadImageW of a file: an icon handle, 0 when it did not load. A size of
// 0 x 0 with LR_DEFAULTSIZE lets the system pick the sub-image.
using Hicon = std::uintptr_t;
inline constexpr std::uint32_t IMAGE_ICON = 1;
inline constexpr std::uint32_t LR_LOADFROMFILE = 0x10, LR_DEFAULTSIZE = 0x40;
Hicon load_image_from_file(const std::string& path, std::uint32_t type, std::int32_t cx, std::int32_t cy,
                           std::uint32_t flags);
// SendMessageW.
inline constexpr std::uint32_t WM_SETICON = 0x80;
inline constexpr std::uintptr_t ICON_SMALL = 0, ICON_BIG = 1;
std::intptr_t send_message(Hwnd window, std::uint32_t message, std::uintptr_t wparam, std::intptr_t lparam);

// ---- UI Automation (the foreground window's outline) ----

// One element of the UI Automation tree, held while the pointer lives.
struct UiaNode;
using UiaElement = std::shared_ptr<UiaNode>;
// Whether a UI Automation client can be loaded on this system (its library
// and the functions below are there). A client that loads may still refuse
// every request: the reads then throw as documented below.
bool uia_client_present();
// The foreground window's element: null when there is no foreground
// window. Throws CallUnavailable when there is no UI Automation client to
// ask on this thread (none on this system, or one that implements nothing).
UiaElement uia_foreground_window();
// The reads below throw std::runtime_error when the element does not answer.
// Children, every element of the tree (the raw view), in tree order.
std::vector<UiaElement> uia_children(const UiaElement& element);
// The Name property; empty when it has none.
std::string uia_name(const UiaElement& element);
// The control type as a short readable name ("Button", "Edit",
// "ListItem", ...); empty for a type it does not report.
std::string uia_control_type(const UiaElement& element);
// The Value pattern's value: none without the pattern.
std::optional<std::string> uia_value(const UiaElement& element);
// The Scroll pattern's vertical scroll percent and vertical view size:
// none without the pattern.
std::optional<std::pair<double, double>> uia_vertical_scroll(const UiaElement& element);

// Stand-in only. Registry values by root, key and value name (nullopt
// removes one); a key that exists but cannot be opened; forgetting all.
void standin_set_registry(RegRoot root, const std::string& subkey, const std::string& value,
                          std::optional<RegValue> data);
void standin_deny_registry_key(RegRoot root, const std::string& subkey);
void standin_registry_reset();
// The start-up calls made, one text each ("RegQueryValueExW machine Path",
// "SetEnvironmentVariableW PATH C:\bin", "AllowSetForegroundWindow 4294967295",
// "LoadImageW <path> 1 16 16 16", "SendMessageW 7 128 0 1001", ...),
// forgetting them; `observer` (when set) sees each call as it is made.
std::vector<std::string> standin_startup_calls();
void standin_observe_startup_calls(std::function<void(const std::string&)> observer);
// LoadImageW fails for icons of this requested size (width); the app id
// call answers `hresult`; the named start-up function throws CallUnavailable.
void standin_fail_icon_loads_of_size(std::int32_t cx);
void standin_answer_app_user_model_id(std::int32_t hresult);
void standin_make_startup_call_unreachable(const std::string& function);
// Forgets every start-up script and recorded call (registry values stay).
void standin_startup_reset();

// ---- TCP connections and the users that own them (iphlpapi, advapi32) ----

// One row of the system's IPv4 TCP table with the process that owns it.
// Addresses are the four bytes in network order, ports in host order.
inline constexpr std::uint32_t MIB_TCP_STATE_LISTEN = 2;
struct TcpOwnerRow {
    std::uint32_t state = 0;
    std::array<std::uint8_t, 4> local_addr{};
    std::uint16_t local_port = 0;
    std::array<std::uint8_t, 4> remote_addr{};
    std::uint16_t remote_port = 0;
    std::uint32_t owning_pid = 0;
};
// GetExtendedTcpTable of IPv4, every state, with the owning process: false
// when the table cannot be read (last_error()).
bool tcp_table_with_owners(std::vector<TcpOwnerRow>* rows);
// The same of the IPv6 table (sockets on [::1] and other IPv6 addresses):
// the sixteen bytes of each address, ports in host order.
struct Tcp6OwnerRow {
    std::uint32_t state = 0;
    std::array<std::uint8_t, 16> local_addr{};
    std::uint16_t local_port = 0;
    std::array<std::uint8_t, 16> remote_addr{};
    std::uint16_t remote_port = 0;
    std::uint32_t owning_pid = 0;
};
bool tcp6_table_with_owners(std::vector<Tcp6OwnerRow>* rows);
// The user of process `pid`'s token as a SID text ("S-1-5-21-..."):
// OpenProcess for a limited query, OpenProcessToken, GetTokenInformation of
// TokenUser, ConvertSidToStringSidW. False when a step failed (last_error();
// another user's process usually cannot be opened).
bool process_user_sid(std::uint32_t pid, std::string* sid);
// GetCurrentProcessId.
std::uint32_t current_process_id();

// Stand-in only: the TCP tables (or, with `fail_code` non-zero, their read
// failing), each process's user (nullopt: opening it fails with access
// denied), this process's id, and the calls made ("GetExtendedTcpTable",
// "GetExtendedTcpTable AF_INET6", "process_user_sid 4242"), forgetting them.
void standin_set_tcp_table(std::vector<TcpOwnerRow> rows, std::uint32_t fail_code = 0);
void standin_set_tcp6_table(std::vector<Tcp6OwnerRow> rows, std::uint32_t fail_code = 0);
void standin_set_process_user(std::uint32_t pid, std::optional<std::string> sid);
void standin_set_current_process_id(std::uint32_t pid);
std::vector<std::string> standin_tcp_owner_calls();
void standin_tcp_owner_reset();

// ---- Stand-in only: UI Automation ----

// One scripted element; `fails` makes every read of it throw.
struct StandinUiaNode {
    std::string name;
    std::string control_type;
    std::optional<std::string> value;
    std::optional<std::pair<double, double>> scroll;
    std::vector<StandinUiaNode> children;
    bool fails = false;
};
// The foreground window's tree (nullopt: no foreground window). Until it is
// set, and after the reset, there is no UI Automation client.
void standin_set_uia(std::optional<StandinUiaNode> foreground);
void standin_uia_reset();

// ---- Stand-in only ----

// Forgets every window, script and recorded call.
void standin_windows_reset();
// The calls made, one text each ("GetWindowLongW 7 -20", "SetCursorPos 10 20",
// "mouse_event 2 0 0 0 0", ...), forgetting them.
std::vector<std::string> standin_window_calls();
// The extended style and display affinity a window has now.
void standin_set_exstyle(Hwnd window, std::int32_t style);
std::int32_t standin_exstyle(Hwnd window);
std::uint32_t standin_affinity(Hwnd window);
// The named function ("SetWindowDisplayAffinity", "DwmSetWindowAttribute",
// "SetProcessDpiAwareness", ...) throws CallUnavailable from now on.
void standin_make_unreachable(const std::string& function);
// SetWindowDisplayAffinity answers failure; DwmSetWindowAttribute answers an
// error for `attribute`.
void standin_refuse_affinity(bool refuse);
void standin_refuse_dwm_attribute(std::uint32_t attribute);
// (attribute, value) pairs of the window-manager attributes set on `window`.
std::vector<std::pair<std::uint32_t, std::uint32_t>> standin_dwm_attributes(Hwnd window);
// The window that has the foreground (0: none) and the thread that made it.
void standin_set_foreground(Hwnd window, std::uint32_t thread_id);
Hwnd standin_foreground();
void standin_set_long_ptr_exported(bool exported);
// The shell and the interpreter accept or refuse; what they were handed.
void standin_shell_script(bool shell_accepts, bool interpreter_starts);
std::vector<std::string> standin_shell_opened();
std::vector<std::string> standin_interpreter_runs();

// The clipboard's text now (none: empty), and how many of the next text
// writes fail. Setting it drops the other content and the failures below.
void standin_set_clipboard(std::optional<std::string> text);
std::optional<std::string> standin_clipboard();
void standin_fail_clipboard_writes(int count);
// Content in a format other than text (a picture, a file list), named by
// `what`; none when the clipboard holds no such content. A write of text or
// emptying the clipboard replaces it.
void standin_set_clipboard_other(std::optional<std::string> what);
std::optional<std::string> standin_clipboard_other();
// The next `count` reads of the text find the clipboard held open by another
// program (unreadable).
void standin_fail_clipboard_reads(int count);

// One scripted duplication output: creating it throws (`create_fails`) or
// answers none (`none`), else a device of the given size whose grabs hand out
// the queued images in turn and then nothing new.
struct StandinOutput {
    int width = 0;
    int height = 0;
    bool create_fails = false;
    bool none = false;
    bool release_fails = false;
    struct Image {
        int width = 0, height = 0;
        std::size_t stride = 0;
        std::vector<std::uint8_t> bytes;
        bool grab_fails = false;
    };
    std::vector<Image> images;
};
// Outputs by index (missing indices fail to open); `bind_error` non-empty
// makes duplication_bind throw it.
void standin_set_outputs(std::vector<StandinOutput> outputs, std::string bind_error = {});
// "create N", "release N", "grab N" in call order, forgetting them.
std::vector<std::string> standin_duplication_calls();
// Devices created and not yet released.
int standin_open_devices();

// Low-level hooks: a fed event goes through the live hooks of its kind,
// newest first, each on its own thread, until one swallows it; the feeding
// call returns when that is done. The async key state follows the fed keys.
void standin_refuse_hooks(bool refuse);
void standin_feed_key(std::uint32_t message, const KBDLLHOOKSTRUCT& info);
void standin_feed_mouse(std::uint32_t message, const MSLLHOOKSTRUCT& info);
// "pass 256 73" or "swallow 256 73" (message, key or pointer x) per fed event.
std::vector<std::string> standin_hook_log();
int standin_live_hooks();
// What ToUnicodeEx answers for a key: plain and with shift; control turns a
// letter into its control character; control with alt answers nothing.
void standin_set_key_chars(std::uint32_t vk, std::u16string plain, std::u16string shifted);
void standin_set_key_toggled(int vk, bool toggled);
void standin_hooks_reset();

// The input carrier's screen: the primary screen's size, its pixels (blue =
// x, green = y, both modulo 256, red 0x80), a failing copy; the cursor.
void standin_set_screen(int width, int height, bool copy_fails = false);
POINT standin_cursor();

}  // namespace zephra::platform::win_api
