// Recording stand-ins of the user32 window calls, the cursor and button
// calls, the DPI-awareness requests (user32, shcore), the window manager's
// attribute call, the shell, and the desktop-duplication library, for
// systems without them: windows are rows of a table, every call is recorded,
// refusals and missing functions are scripted.

#include "app/platform/standins/standin_state.h"
#include "app/platform/win/win_api.h"

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#if !defined(_WIN32)
namespace zephra::platform::win_api {

namespace {

struct WindowRow {
    std::int32_t exstyle = 0;
    std::uint32_t affinity = 0;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> dwm;
};

}  // namespace

struct DuplicationDevice {
    int index;
    StandinOutput output;
    std::size_t next_image = 0;
    bool released = false;
};

namespace {

struct State {
    std::mutex mutex;
    std::map<Hwnd, WindowRow> windows;
    std::vector<std::string> calls;
    POINT cursor{0, 0};
    int screen_width = 1920;
    int screen_height = 1080;
    bool screen_copy_fails = false;
    std::set<std::string> unreachable;
    bool refuse_affinity = false;
    std::set<std::uint32_t> refused_dwm;
    bool long_ptr_exported = true;
    bool shell_accepts = true;
    bool interpreter_starts = true;
    std::vector<std::string> shell_opened;
    std::vector<std::string> interpreter_runs;
    Hwnd foreground = 0;
    std::uint32_t foreground_thread = 0;

    std::optional<std::string> clipboard;
    std::optional<std::string> clipboard_other;
    int failing_clipboard_writes = 0;
    int failing_clipboard_reads = 0;

    std::vector<StandinOutput> outputs;
    std::string bind_error;
    std::vector<std::string> dup_calls;
    int open_devices = 0;
    // Owned here: the real library counts references, the stand-in keeps
    // every device until the next script.
    std::vector<std::unique_ptr<DuplicationDevice>> devices;
};

State& st() {
    static State s;
    return s;
}

void reach(State& s, const std::string& function) {
    if (s.unreachable.count(function)) throw CallUnavailable(function + " is not exported");
}

template <typename... A>
void record(State& s, const char* function, A... args) {
    s.calls.push_back(standins::call_line(function, args...));
}

}  // namespace

std::int32_t set_window_display_affinity(Hwnd window, std::uint32_t affinity) {
    auto& s = st();
    std::lock_guard lock(s.mutex);
    reach(s, "SetWindowDisplayAffinity");
    record(s, "SetWindowDisplayAffinity", window, affinity);
    if (s.refuse_affinity) return 0;
    s.windows[window].affinity = affinity;
    return 1;
}

std::int32_t get_window_long(Hwnd window, std::int32_t index) {
    auto& s = st();
    std::lock_guard lock(s.mutex);
    reach(s, "GetWindowLongW");
    record(s, "GetWindowLongW", window, index);
    return index == -20 ? s.windows[window].exstyle : 0;
}

std::int32_t set_window_long(Hwnd window, std::int32_t index, std::int32_t value) {
    auto& s = st();
    std::lock_guard lock(s.mutex);
    reach(s, "SetWindowLongW");
    record(s, "SetWindowLongW", window, index, value);
    std::int32_t old = 0;
    if (index == -20) old = std::exchange(s.windows[window].exstyle, value);
    return old;
}

bool has_window_long_ptr() {
    auto& s = st();
    std::lock_guard lock(s.mutex);
    return s.long_ptr_exported;
}

std::intptr_t get_window_long_ptr(Hwnd window, std::int32_t index) {
    auto& s = st();
    std::lock_guard lock(s.mutex);
    reach(s, "GetWindowLongPtrW");
    record(s, "GetWindowLongPtrW", window, index);
    return index == -20 ? s.windows[window].exstyle : 0;
}

std::intptr_t set_window_long_ptr(Hwnd window, std::int32_t index, std::intptr_t value) {
    auto& s = st();
    std::lock_guard lock(s.mutex);
    reach(s, "SetWindowLongPtrW");
    record(s, "SetWindowLongPtrW", window, index, value);
    std::intptr_t old = 0;
    if (index == -20) old = std::exchange(s.windows[window].exstyle, static_cast<std::int32_t>(value));
    return old;
}

void set_window_pos(Hwnd window, Hwnd insert_after, std::int32_t x, std::int32_t y, std::int32_t cx,
                    std::int32_t cy, std::uint32_t flags) {
    auto& s = st();
    std::lock_guard lock(s.mutex);
    reach(s, "SetWindowPos");
    record(s, "SetWindowPos", window, insert_after, x, y, cx, cy, flags);
}

std::int32_t dwm_set_window_attribute(Hwnd window, std::uint32_t attribute, const void* value,
                                      std::uint32_t size) {
    auto& s = st();
    std::lock_guard lock(s.mutex);
    reach(s, "DwmSetWindowAttribute");
    std::uint32_t v = 0;
    if (size == 4) std::memcpy(&v, value, 4);
    record(s, "DwmSetWindowAttribute", window, attribute, v, size);
    if (s.refused_dwm.count(attribute)) return static_cast<std::int32_t>(0x80070057);  // invalid argument
    s.windows[window].dwm.emplace_back(attribute, v);
    return 0;
}

Hwnd get_foreground_window() {
    auto& s = st();
    std::lock_guard lock(s.mutex);
    reach(s, "GetForegroundWindow");
    record(s, "GetForegroundWindow");
    return s.foreground;
}

std::uint32_t get_window_thread_id(Hwnd window) {
    auto& s = st();
    std::lock_guard lock(s.mutex);
    reach(s, "GetWindowThreadProcessId");
    record(s, "GetWindowThreadProcessId", window);
    return window && window == s.foreground ? s.foreground_thread : 0;
}

bool attach_thread_input(std::uint32_t attach, std::uint32_t attach_to, bool on) {
    auto& s = st();
    std::lock_guard lock(s.mutex);
    reach(s, "AttachThreadInput");
    record(s, "AttachThreadInput", attach, attach_to, on ? 1 : 0);
    return true;
}

bool bring_window_to_top(Hwnd window) {
    auto& s = st();
    std::lock_guard lock(s.mutex);
    reach(s, "BringWindowToTop");
    record(s, "BringWindowToTop", window);
    return true;
}

bool set_foreground_window(Hwnd window) {
    const std::uint32_t caller = current_thread_id();
    auto& s = st();
    std::lock_guard lock(s.mutex);
    reach(s, "SetForegroundWindow");
    record(s, "SetForegroundWindow", window);
    s.foreground = window;
    s.foreground_thread = caller;
    return true;
}

std::int32_t set_process_dpi_awareness(std::int32_t awareness) {
    auto& s = st();
    std::lock_guard lock(s.mutex);
    reach(s, "SetProcessDpiAwareness");
    record(s, "SetProcessDpiAwareness", awareness);
    return 0;
}

std::int32_t set_process_dpi_aware() {
    auto& s = st();
    std::lock_guard lock(s.mutex);
    reach(s, "SetProcessDPIAware");
    record(s, "SetProcessDPIAware");
    return 1;
}

std::int32_t set_cursor_pos(std::int32_t x, std::int32_t y) {
    auto& s = st();
    std::lock_guard lock(s.mutex);
    reach(s, "SetCursorPos");
    record(s, "SetCursorPos", x, y);
    s.cursor = {x, y};
    return 1;
}

bool get_cursor_pos(POINT* out) {
    auto& s = st();
    std::lock_guard lock(s.mutex);
    reach(s, "GetCursorPos");
    *out = s.cursor;
    return true;
}

int get_system_metrics(int index) {
    auto& s = st();
    std::lock_guard lock(s.mutex);
    if (index == SM_CXSCREEN) return s.screen_width;
    if (index == SM_CYSCREEN) return s.screen_height;
    return 0;
}

// A US keyboard layout.
std::int16_t vk_key_scan(char16_t ch) {
    constexpr std::int16_t shift = 0x100;
    if (ch >= u'a' && ch <= u'z') return static_cast<std::int16_t>(ch - u'a' + 0x41);
    if (ch >= u'A' && ch <= u'Z') return static_cast<std::int16_t>((ch - u'A' + 0x41) | shift);
    if (ch >= u'0' && ch <= u'9') return static_cast<std::int16_t>(ch);
    static const std::map<char16_t, std::int16_t> others = {
        {u' ', 0x20},  {u',', 0xBC}, {u'.', 0xBE}, {u'-', 0xBD}, {u'=', 0xBB},         {u'/', 0xBF},
        {u';', 0xBA},  {u'\'', 0xDE}, {u'[', 0xDB}, {u']', 0xDD}, {u'\\', 0xDC},      {u'`', 0xC0},
        {u'!', 0x31 | shift}, {u'+', 0xBB | shift}, {u'?', 0xBF | shift}, {u':', 0xBA | shift}};
    auto it = others.find(ch);
    return it == others.end() ? -1 : it->second;
}

bool screen_copy_bgra(std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height,
                      std::vector<std::uint8_t>* bgra) {
    auto& s = st();
    std::lock_guard lock(s.mutex);
    reach(s, "BitBlt");
    record(s, "BitBlt", x, y, width, height);
    if (s.screen_copy_fails || width <= 0 || height <= 0) return false;
    bgra->assign(static_cast<std::size_t>(width) * height * 4, 0);
    for (int row = 0; row < height; ++row) {
        for (int col = 0; col < width; ++col) {
            std::uint8_t* p = bgra->data() + (static_cast<std::size_t>(row) * width + col) * 4;
            p[0] = static_cast<std::uint8_t>((x + col) & 0xFF);
            p[1] = static_cast<std::uint8_t>((y + row) & 0xFF);
            p[2] = 0x80;
        }
    }
    return true;
}

void standin_set_screen(int width, int height, bool copy_fails) {
    auto& s = st();
    std::lock_guard lock(s.mutex);
    s.screen_width = width;
    s.screen_height = height;
    s.screen_copy_fails = copy_fails;
}

POINT standin_cursor() { return standins::read_locked(st(), &State::cursor); }

void mouse_event(std::uint32_t flags, std::int32_t dx, std::int32_t dy, std::uint32_t data, std::uintptr_t extra_info) {
    auto& s = st();
    std::lock_guard lock(s.mutex);
    reach(s, "mouse_event");
    record(s, "mouse_event", flags, dx, dy, data, extra_info);
}

bool shell_open(const std::string& target, std::string* error) {
    auto& s = st();
    std::lock_guard lock(s.mutex);
    s.shell_opened.push_back(target);
    if (s.shell_accepts) return true;
    if (error) *error = "no application is associated with the file";
    return false;
}

bool start_command_interpreter(const std::string& arguments, std::string* error) {
    auto& s = st();
    std::lock_guard lock(s.mutex);
    s.interpreter_runs.push_back(arguments);
    if (s.interpreter_starts) return true;
    if (error) *error = "the system cannot find the file specified";
    return false;
}

bool clipboard_set_text(const std::string& utf8) {
    auto& s = st();
    std::lock_guard lock(s.mutex);
    s.calls.push_back("SetClipboardData");
    if (s.failing_clipboard_writes > 0) {
        --s.failing_clipboard_writes;
        return false;
    }
    s.clipboard = utf8;
    s.clipboard_other.reset();
    return true;
}

std::optional<std::string> clipboard_get_text(bool* unreadable) {
    auto& s = st();
    std::lock_guard lock(s.mutex);
    if (unreadable) *unreadable = false;
    if (s.failing_clipboard_reads > 0) {
        --s.failing_clipboard_reads;
        if (unreadable) *unreadable = true;
        return std::nullopt;
    }
    return s.clipboard;
}

bool clipboard_empty() {
    auto& s = st();
    std::lock_guard lock(s.mutex);
    s.calls.push_back("EmptyClipboard");
    s.clipboard.reset();
    s.clipboard_other.reset();
    return true;
}

void standin_set_clipboard(std::optional<std::string> text) {
    auto& s = st();
    std::lock_guard lock(s.mutex);
    s.clipboard = std::move(text);
    s.clipboard_other.reset();
    s.failing_clipboard_writes = 0;
    s.failing_clipboard_reads = 0;
}

void standin_set_clipboard_other(std::optional<std::string> what) {
    auto& s = st();
    std::lock_guard lock(s.mutex);
    s.clipboard_other = std::move(what);
}

std::optional<std::string> standin_clipboard_other() { return standins::read_locked(st(), &State::clipboard_other); }

void standin_fail_clipboard_reads(int count) {
    auto& s = st();
    std::lock_guard lock(s.mutex);
    s.failing_clipboard_reads = count;
}

std::optional<std::string> standin_clipboard() { return standins::read_locked(st(), &State::clipboard); }

void standin_fail_clipboard_writes(int count) {
    auto& s = st();
    std::lock_guard lock(s.mutex);
    s.failing_clipboard_writes = count;
}

void duplication_bind() {
    auto& s = st();
    std::lock_guard lock(s.mutex);
    if (!s.bind_error.empty()) throw std::runtime_error(s.bind_error);
}

DuplicationDevice* duplication_create(int index) {
    auto& s = st();
    std::lock_guard lock(s.mutex);
    s.dup_calls.push_back("create " + std::to_string(index));
    if (index < 0 || index >= static_cast<int>(s.outputs.size()) || s.outputs[index].create_fails)
        throw std::runtime_error("output " + std::to_string(index) + " cannot be duplicated");
    if (s.outputs[index].none) return nullptr;
    ++s.open_devices;
    s.devices.push_back(std::make_unique<DuplicationDevice>(DuplicationDevice{index, s.outputs[index]}));
    return s.devices.back().get();
}

void duplication_size(DuplicationDevice* device, int* width, int* height) {
    *width = device->output.width;
    *height = device->output.height;
}

bool duplication_grab(DuplicationDevice* device, BgraView* out) {
    auto& s = st();
    std::lock_guard lock(s.mutex);
    s.dup_calls.push_back("grab " + std::to_string(device->index));
    if (device->next_image >= device->output.images.size()) return false;
    const auto& img = device->output.images[device->next_image++];
    if (img.grab_fails) throw std::runtime_error("the duplication grab failed");
    *out = BgraView{img.bytes.data(), img.width, img.height, img.stride};
    return true;
}

void duplication_release(DuplicationDevice* device) {
    auto& s = st();
    std::lock_guard lock(s.mutex);
    s.dup_calls.push_back("release " + std::to_string(device->index));
    if (device->output.release_fails) throw std::runtime_error("release failed");
    if (!device->released) {
        --s.open_devices;
        device->released = true;
    }
}

void standin_windows_reset() {
    auto& s = st();
    std::lock_guard lock(s.mutex);
    s.windows.clear();
    s.calls.clear();
    s.cursor = {0, 0};
    s.screen_width = 1920;
    s.screen_height = 1080;
    s.screen_copy_fails = false;
    s.unreachable.clear();
    s.refuse_affinity = false;
    s.refused_dwm.clear();
    s.long_ptr_exported = true;
    s.shell_accepts = s.interpreter_starts = true;
    s.shell_opened.clear();
    s.interpreter_runs.clear();
    s.foreground = 0;
    s.foreground_thread = 0;
}

std::vector<std::string> standin_window_calls() { return standins::take_locked(st(), &State::calls); }

void standin_set_exstyle(Hwnd window, std::int32_t style) {
    auto& s = st();
    std::lock_guard lock(s.mutex);
    s.windows[window].exstyle = style;
}

std::int32_t standin_exstyle(Hwnd window) {
    auto& s = st();
    std::lock_guard lock(s.mutex);
    return s.windows[window].exstyle;
}

std::uint32_t standin_affinity(Hwnd window) {
    auto& s = st();
    std::lock_guard lock(s.mutex);
    return s.windows[window].affinity;
}

void standin_make_unreachable(const std::string& function) {
    auto& s = st();
    std::lock_guard lock(s.mutex);
    s.unreachable.insert(function);
}

void standin_refuse_affinity(bool refuse) {
    auto& s = st();
    std::lock_guard lock(s.mutex);
    s.refuse_affinity = refuse;
}

void standin_refuse_dwm_attribute(std::uint32_t attribute) {
    auto& s = st();
    std::lock_guard lock(s.mutex);
    s.refused_dwm.insert(attribute);
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> standin_dwm_attributes(Hwnd window) {
    auto& s = st();
    std::lock_guard lock(s.mutex);
    return s.windows[window].dwm;
}

void standin_set_foreground(Hwnd window, std::uint32_t thread_id) {
    auto& s = st();
    std::lock_guard lock(s.mutex);
    s.foreground = window;
    s.foreground_thread = thread_id;
}

Hwnd standin_foreground() {
    auto& s = st();
    std::lock_guard lock(s.mutex);
    return s.foreground;
}

void standin_set_long_ptr_exported(bool exported) {
    auto& s = st();
    std::lock_guard lock(s.mutex);
    s.long_ptr_exported = exported;
}

void standin_shell_script(bool shell_accepts, bool interpreter_starts) {
    auto& s = st();
    std::lock_guard lock(s.mutex);
    s.shell_accepts = shell_accepts;
    s.interpreter_starts = interpreter_starts;
}

std::vector<std::string> standin_shell_opened() { return standins::read_locked(st(), &State::shell_opened); }

std::vector<std::string> standin_interpreter_runs() { return standins::read_locked(st(), &State::interpreter_runs); }

void standin_set_outputs(std::vector<StandinOutput> outputs, std::string bind_error) {
    auto& s = st();
    std::lock_guard lock(s.mutex);
    s.outputs = std::move(outputs);
    s.bind_error = std::move(bind_error);
    s.dup_calls.clear();
    s.open_devices = 0;
    s.devices.clear();
}

std::vector<std::string> standin_duplication_calls() { return standins::take_locked(st(), &State::dup_calls); }

int standin_open_devices() { return standins::read_locked(st(), &State::open_devices); }

}  // namespace zephra::platform::win_api
#endif
