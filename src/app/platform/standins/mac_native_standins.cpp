// Recording stand-ins of the AppKit, Quartz, AVFoundation, IOKit and
// ScreenCaptureKit calls the macOS implementation makes, for systems without
// them: windows, menus and the pasteboard are rows of tables, every call is
// recorded, answers and failures are scripted.

#include "app/platform/mac/mac_api.h"
#include "app/platform/standins/standin_state.h"
#include "app/platform/standins/quartz_event_standin.h"

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <algorithm>
#include <chrono>
#include <thread>

#if !defined(__APPLE__)
namespace zephra::platform::mac_api {

namespace {

struct Image {
    long width = 0, height = 0;
    double point_w = 0, point_h = 0;
};

struct Pixels {
    int width = 0, height = 0;
    std::size_t stride = 0;
    std::vector<std::uint8_t> bytes;
};

struct State {
    std::recursive_mutex mutex;
    std::vector<std::string> calls;
    std::map<std::string, std::string> missing_frameworks;
    std::map<std::string, std::pair<std::string, bool>> failing;
    std::map<std::string, std::int64_t> answers;
    std::map<std::uintptr_t, StandinWindow> windows;
    std::optional<StandinWindow> adopted;
    bool main_screen = true;
    std::optional<bool> mic_answer;
    long mic_status_after = 0;

    bool has_main_menu = false, has_submenu = false;
    std::string app_title;
    std::vector<std::optional<std::string>> menu_titles;

    std::optional<std::string> pb_type;
    std::set<std::string> pb_failing;
    std::string pb_text;

    std::vector<std::pair<std::string, Image>> images;  // index + 1 is the ref
    NSImageRef icon = 0;

    std::optional<ShareableContent> content;
    std::string content_error;
    bool content_answers = true;
    std::string add_output_error, start_error;
    bool start_answers = true;
    std::vector<std::optional<std::string>> update_answers;
    std::map<ScFilterRef, std::vector<long>> filters;
    std::uintptr_t next_ref = 1;
    std::function<void(SampleBufferRef)> handler;
    int locked = 0;
};

State& st() {
    static State s;
    return s;
}

using Lock = std::lock_guard<std::recursive_mutex>;

void call(State& s, const std::string& name) {
    if (auto it = s.failing.find(name); it != s.failing.end()) {
        s.calls.push_back(name + " !");
        if (it->second.second) throw Missing(it->second.first);
        throw std::runtime_error(it->second.first);
    }
}

template <typename... A>
void record(State& s, const std::string& name, A... args) {
    call(s, name);
    s.calls.push_back(standins::call_line(name, args...));
}

StandinWindow& row(State& s, NSWindowRef w) {
    auto it = s.windows.find(w);
    if (it == s.windows.end()) throw std::runtime_error("no such window");
    return it->second;
}

std::int64_t answer(State& s, const std::string& name, std::int64_t fallback) {
    record(s, name);
    auto it = s.answers.find(name);
    return it == s.answers.end() ? fallback : it->second;
}

}  // namespace

bool framework_bind(const std::string& name, std::string* error) {
    auto& s = st();
    Lock l(s.mutex);
    auto it = s.missing_frameworks.find(name);
    if (it == s.missing_frameworks.end()) return true;
    if (error) *error = it->second;
    return false;
}

NSWindowRef view_window(std::uintptr_t view) {
    auto& s = st();
    Lock l(s.mutex);
    call(s, "window");
    if (!s.windows.count(view) && s.adopted && view) s.windows[view] = *s.adopted;
    return s.windows.count(view) ? view : 0;
}

long window_number(NSWindowRef w) {
    auto& s = st();
    Lock l(s.mutex);
    call(s, "windowNumber");
    return row(s, w).number;
}

void window_set_sharing_type(NSWindowRef w, int type) {
    auto& s = st();
    Lock l(s.mutex);
    record(s, "setSharingType", w, type);
    row(s, w).sharing_type = type;
}

void window_set_level(NSWindowRef w, int level) {
    auto& s = st();
    Lock l(s.mutex);
    record(s, "setLevel", w, level);
    row(s, w).level = level;
}

void window_set_hides_on_deactivate(NSWindowRef w, bool hides) {
    auto& s = st();
    Lock l(s.mutex);
    record(s, "setHidesOnDeactivate", w, hides);
    row(s, w).hides_on_deactivate = hides;
}

void window_set_can_hide(NSWindowRef w, bool can_hide) {
    auto& s = st();
    Lock l(s.mutex);
    record(s, "setCanHide", w, can_hide);
    row(s, w).can_hide = can_hide;
}

void window_set_ignores_mouse_events(NSWindowRef w, bool ignores) {
    auto& s = st();
    Lock l(s.mutex);
    record(s, "setIgnoresMouseEvents", w, ignores);
    row(s, w).ignores_mouse = ignores;
}

bool window_is_panel(NSWindowRef w) {
    auto& s = st();
    Lock l(s.mutex);
    call(s, "isPanel");
    return row(s, w).panel;
}

std::uint64_t window_style_mask(NSWindowRef w) {
    auto& s = st();
    Lock l(s.mutex);
    call(s, "styleMask");
    return row(s, w).style_mask;
}

void window_set_style_mask(NSWindowRef w, std::uint64_t mask) {
    auto& s = st();
    Lock l(s.mutex);
    record(s, "setStyleMask", w, mask);
    row(s, w).style_mask = mask;
}

void window_make_key_and_order_front(NSWindowRef w) {
    auto& s = st();
    Lock l(s.mutex);
    record(s, "makeKeyAndOrderFront", w);
}

void window_zoom(NSWindowRef w) {
    auto& s = st();
    Lock l(s.mutex);
    record(s, "zoom", w);
}

void window_miniaturize(NSWindowRef w) {
    auto& s = st();
    Lock l(s.mutex);
    record(s, "miniaturize", w);
}

void window_center(NSWindowRef w) {
    auto& s = st();
    Lock l(s.mutex);
    record(s, "center", w);
}

void window_toggle_full_screen(NSWindowRef w) {
    auto& s = st();
    Lock l(s.mutex);
    record(s, "toggleFullScreen", w);
}

NSScreenRef window_screen(NSWindowRef w) {
    auto& s = st();
    Lock l(s.mutex);
    call(s, "screen");
    return row(s, w).has_screen ? 1 : 0;
}

NSScreenRef main_screen() {
    auto& s = st();
    Lock l(s.mutex);
    call(s, "mainScreen");
    return s.main_screen ? 2 : 0;
}

MacRect screen_visible_frame(NSScreenRef screen) {
    return screen == 1 ? MacRect{0, 0, 1440, 875} : MacRect{0, 0, 1920, 1055};
}

void window_set_frame(NSWindowRef w, const MacRect& frame, bool display, bool animate) {
    auto& s = st();
    Lock l(s.mutex);
    record(s, "setFrame", w, frame.width, frame.height, display, animate);
    row(s, w).frame = frame;
}

NSButtonRef window_close_button(NSWindowRef w) {
    auto& s = st();
    Lock l(s.mutex);
    call(s, "standardWindowButton");
    return row(s, w).has_close_button ? w : 0;
}

bool button_is_enabled(NSButtonRef b) {
    auto& s = st();
    Lock l(s.mutex);
    return row(s, b).close_enabled;
}

bool button_is_hidden(NSButtonRef b) {
    auto& s = st();
    Lock l(s.mutex);
    return row(s, b).close_hidden;
}

void button_set_enabled(NSButtonRef b, bool enabled) {
    auto& s = st();
    Lock l(s.mutex);
    record(s, "setEnabled", enabled);
    row(s, b).close_enabled = enabled;
}

void button_set_hidden(NSButtonRef b, bool hidden) {
    auto& s = st();
    Lock l(s.mutex);
    record(s, "setHidden", hidden);
    row(s, b).close_hidden = hidden;
}

// Menus: the main menu is ref 1, its first entry 100, the application
// submenu 2 and its entries 200, 201, ...
NSMenuRef app_main_menu() {
    auto& s = st();
    Lock l(s.mutex);
    call(s, "mainMenu");
    return s.has_main_menu ? 1 : 0;
}

std::vector<NSMenuItemRef> menu_items(NSMenuRef menu) {
    auto& s = st();
    Lock l(s.mutex);
    call(s, "itemArray");
    if (menu == 1) return {100};
    std::vector<NSMenuItemRef> items;
    if (menu == 2)
        for (std::size_t i = 0; i < s.menu_titles.size(); ++i) items.push_back(200 + i);
    return items;
}

NSMenuRef item_submenu(NSMenuItemRef item) {
    auto& s = st();
    Lock l(s.mutex);
    return item == 100 && s.has_submenu ? 2 : 0;
}

std::optional<std::string> item_title(NSMenuItemRef item) {
    auto& s = st();
    Lock l(s.mutex);
    if (item == 100) return s.app_title;
    return s.menu_titles.at(item - 200);
}

void item_set_title(NSMenuItemRef item, const std::string& title) {
    auto& s = st();
    Lock l(s.mutex);
    record(s, "setTitle", item, title);
    if (item == 100)
        s.app_title = title;
    else
        s.menu_titles.at(item - 200) = title;
}

void app_set_icon_image(NSImageRef image) {
    auto& s = st();
    Lock l(s.mutex);
    record(s, "setApplicationIconImage", image);
    s.icon = image;
}

NSImageRef image_named(const std::string& name) {
    auto& s = st();
    Lock l(s.mutex);
    for (std::size_t i = 0; i < s.images.size(); ++i)
        if (s.images[i].first == name) return i + 1;
    return 0;
}

NSImageRef image_from_file(const std::string& path) { return image_named(path); }

std::pair<double, double> image_size(NSImageRef image) {
    auto& s = st();
    Lock l(s.mutex);
    const auto& img = s.images.at(image - 1).second;
    return {img.point_w, img.point_h};
}

std::vector<std::pair<long, long>> image_rep_pixel_sizes(NSImageRef image) {
    auto& s = st();
    Lock l(s.mutex);
    const auto& img = s.images.at(image - 1).second;
    return {{img.width, img.height}};
}

void image_set_size(NSImageRef image, double width, double height) {
    auto& s = st();
    Lock l(s.mutex);
    record(s, "setSize", image, width, height);
    s.images.at(image - 1).second.point_w = width;
    s.images.at(image - 1).second.point_h = height;
}

void app_set_activation_policy(long policy) {
    auto& s = st();
    Lock l(s.mutex);
    record(s, "setActivationPolicy", policy);
    if (!s.answers.count("activationPolicy")) return;
}

long app_activation_policy() {
    auto& s = st();
    Lock l(s.mutex);
    return static_cast<long>(answer(s, "activationPolicy", NSApplicationActivationPolicyRegular));
}

bool cg_preflight_screen_capture_access() {
    auto& s = st();
    Lock l(s.mutex);
    return answer(s, "CGPreflightScreenCaptureAccess", 0) != 0;
}

bool cg_request_screen_capture_access() {
    auto& s = st();
    Lock l(s.mutex);
    return answer(s, "CGRequestScreenCaptureAccess", 0) != 0;
}

bool ax_is_process_trusted() {
    auto& s = st();
    Lock l(s.mutex);
    return answer(s, "AXIsProcessTrusted", 0) != 0;
}

std::uint32_t iohid_check_access(std::uint32_t request_type) {
    auto& s = st();
    Lock l(s.mutex);
    record(s, "IOHIDCheckAccess", request_type);
    auto it = s.answers.find("IOHIDCheckAccess");
    return it == s.answers.end() ? 2 : static_cast<std::uint32_t>(it->second);
}

long av_audio_authorization_status() {
    auto& s = st();
    Lock l(s.mutex);
    return static_cast<long>(answer(s, "authorizationStatusForMediaType", 0));
}

void av_request_audio_access(std::function<void(bool)> done) {
    std::optional<bool> reply;
    {
        auto& s = st();
        Lock l(s.mutex);
        record(s, "requestAccessForMediaType");
        reply = s.mic_answer;
        s.answers["authorizationStatusForMediaType"] = s.mic_status_after;
    }
    // The system answers on a queue of its own.
    if (reply) std::thread([done = std::move(done), r = *reply] { done(r); }).detach();
}

void run_loop_run_for(double seconds) { standin_tap_run_loop(seconds); }

bool workspace_open_url(const std::string& url) {
    auto& s = st();
    Lock l(s.mutex);
    record(s, "openURL", url);
    auto it = s.answers.find("openURL");
    return it == s.answers.end() || it->second != 0;
}

void pasteboard_clear() {
    auto& s = st();
    Lock l(s.mutex);
    record(s, "clearContents");
    s.pb_text.clear();
}

std::optional<std::string> pasteboard_string_type() {
    auto& s = st();
    Lock l(s.mutex);
    return s.pb_type;
}

bool pasteboard_set_string(const std::string& text, const std::string& type) {
    auto& s = st();
    Lock l(s.mutex);
    record(s, "setString", type);
    if (s.pb_failing.count(type)) return false;
    s.pb_text = text;
    return true;
}

KeyboardLayout copy_current_keyboard_layout() {
    auto& s = st();
    Lock l(s.mutex);
    record(s, "copyKeyboardLayout");
    return {40, {1, 2, 3}};
}

void sc_get_shareable_content(std::function<void(std::optional<ShareableContent>, std::string)> done) {
    std::optional<ShareableContent> content;
    std::string error;
    {
        auto& s = st();
        Lock l(s.mutex);
        record(s, "getShareableContent");
        if (!s.content_answers) return;
        content = s.content;
        error = s.content_error;
    }
    done(content, error);
}

ScFilterRef sc_filter_excluding(const ScDisplay& display, const std::vector<ScWindow>& excluded) {
    auto& s = st();
    Lock l(s.mutex);
    std::string ids;
    std::vector<long> list;
    for (const auto& w : excluded) {
        ids += (ids.empty() ? "" : ",") + std::to_string(w.window_id);
        list.push_back(w.window_id);
    }
    record(s, "filter", display.ref, "[" + ids + "]");
    const ScFilterRef ref = s.next_ref++;
    s.filters[ref] = list;
    return ref;
}

ScStreamRef sc_stream_create(ScFilterRef filter, const ScStreamConfig& c) {
    auto& s = st();
    Lock l(s.mutex);
    record(s, "stream", filter, std::to_string(c.width) + "x" + std::to_string(c.height),
           std::to_string(c.interval_value) + "/" + std::to_string(c.interval_timescale), c.pixel_format);
    return s.next_ref++;
}

bool sc_stream_add_output(ScStreamRef, int type, std::function<void(SampleBufferRef)> handler, std::string* error) {
    auto& s = st();
    Lock l(s.mutex);
    record(s, "addStreamOutput", type);
    if (!s.add_output_error.empty()) {
        if (error) *error = s.add_output_error;
        return false;
    }
    s.handler = std::move(handler);
    return true;
}

void sc_stream_start(ScStreamRef, std::function<void(std::string)> done) {
    std::string error;
    {
        auto& s = st();
        Lock l(s.mutex);
        record(s, "startCapture");
        if (!s.start_answers) return;
        error = s.start_error;
    }
    done(error);
}

void sc_stream_update_filter(ScStreamRef, ScFilterRef filter, std::function<void(std::string)> done) {
    std::optional<std::string> reply = std::string();
    {
        auto& s = st();
        Lock l(s.mutex);
        std::string ids;
        for (long id : s.filters[filter]) ids += (ids.empty() ? "" : ",") + std::to_string(id);
        record(s, "updateContentFilter", "[" + ids + "]");
        if (!s.update_answers.empty()) {
            reply = s.update_answers.front();
            s.update_answers.erase(s.update_answers.begin());
        }
    }
    if (reply) done(*reply);
}

void sc_stream_stop(ScStreamRef, std::function<void(std::string)> done) {
    {
        auto& s = st();
        Lock l(s.mutex);
        record(s, "stopCapture");
        s.handler = nullptr;
    }
    done({});
}

void sc_release(std::uintptr_t object) {
    auto& s = st();
    Lock l(s.mutex);
    s.filters.erase(object);
}

PixelBufferRef cm_sample_buffer_image(SampleBufferRef buffer) {
    auto* p = reinterpret_cast<Pixels*>(buffer);
    return p && p->width >= 0 ? buffer : 0;
}

void cv_lock_base_address(PixelBufferRef, std::uint64_t) {
    auto& s = st();
    Lock l(s.mutex);
    ++s.locked;
}

void cv_unlock_base_address(PixelBufferRef, std::uint64_t) {
    auto& s = st();
    Lock l(s.mutex);
    --s.locked;
}

std::size_t cv_width(PixelBufferRef p) { return reinterpret_cast<Pixels*>(p)->width; }
std::size_t cv_height(PixelBufferRef p) { return reinterpret_cast<Pixels*>(p)->height; }
std::size_t cv_bytes_per_row(PixelBufferRef p) { return reinterpret_cast<Pixels*>(p)->stride; }
const std::uint8_t* cv_base_address(PixelBufferRef p) { return reinterpret_cast<Pixels*>(p)->bytes.data(); }

void standin_native_reset() {
    auto& s = st();
    Lock l(s.mutex);
    s.calls.clear();
    s.missing_frameworks.clear();
    s.failing.clear();
    s.answers.clear();
    s.windows.clear();
    s.adopted.reset();
    s.main_screen = true;
    s.mic_answer.reset();
    s.mic_status_after = 0;
    s.has_main_menu = s.has_submenu = false;
    s.app_title.clear();
    s.menu_titles.clear();
    s.pb_type.reset();
    s.pb_failing.clear();
    s.pb_text.clear();
    s.images.clear();
    s.icon = 0;
    s.content.reset();
    s.content_error.clear();
    s.content_answers = true;
    s.add_output_error.clear();
    s.start_error.clear();
    s.start_answers = true;
    s.update_answers.clear();
    s.filters.clear();
    s.handler = nullptr;
    s.locked = 0;
}

std::vector<std::string> standin_native_calls() { return standins::take_locked(st(), &State::calls); }

void standin_missing_framework(const std::string& name, const std::string& error) {
    auto& s = st();
    Lock l(s.mutex);
    s.missing_frameworks[name] = error;
}

void standin_fail_call(const std::string& name, const std::string& error, bool missing) {
    auto& s = st();
    Lock l(s.mutex);
    s.failing[name] = {error, missing};
}

void standin_answer(const std::string& name, std::int64_t value) {
    auto& s = st();
    Lock l(s.mutex);
    s.answers[name] = value;
}

void standin_add_window(std::uintptr_t view, const StandinWindow& window) {
    auto& s = st();
    Lock l(s.mutex);
    s.windows[view] = window;
}

void standin_adopt_unknown_views(std::optional<StandinWindow> window) {
    auto& s = st();
    Lock l(s.mutex);
    s.adopted = std::move(window);
}

std::vector<std::uintptr_t> standin_window_views() {
    auto& s = st();
    Lock l(s.mutex);
    std::vector<std::uintptr_t> out;
    for (const auto& [view, w] : s.windows) out.push_back(view);
    return out;
}

StandinWindow standin_window(std::uintptr_t view) {
    auto& s = st();
    Lock l(s.mutex);
    return s.windows.at(view);
}

void standin_set_main_screen(bool exists) {
    auto& s = st();
    Lock l(s.mutex);
    s.main_screen = exists;
}

void standin_microphone_answer(std::optional<bool> answer, long status_after) {
    auto& s = st();
    Lock l(s.mutex);
    s.mic_answer = answer;
    s.mic_status_after = status_after;
}

void standin_set_app_menu(bool has_main_menu, bool has_submenu, std::vector<std::optional<std::string>> titles) {
    auto& s = st();
    Lock l(s.mutex);
    s.has_main_menu = has_main_menu;
    s.has_submenu = has_submenu;
    s.app_title = "Zephra";
    s.menu_titles = std::move(titles);
}

std::string standin_app_menu_title() { return standins::read_locked(st(), &State::app_title); }

std::vector<std::optional<std::string>> standin_app_menu_titles() { return standins::read_locked(st(), &State::menu_titles); }

void standin_pasteboard_script(std::optional<std::string> type_constant, std::vector<std::string> failing_types) {
    auto& s = st();
    Lock l(s.mutex);
    s.pb_type = std::move(type_constant);
    s.pb_failing = {failing_types.begin(), failing_types.end()};
}

std::string standin_pasteboard_text() { return standins::read_locked(st(), &State::pb_text); }

void standin_add_image(const std::string& name_or_path, long pixel_width, long pixel_height) {
    auto& s = st();
    Lock l(s.mutex);
    s.images.push_back({name_or_path, Image{pixel_width, pixel_height, double(pixel_width), double(pixel_height)}});
}

void standin_sc_content(std::optional<ShareableContent> content, std::string error, bool answers) {
    auto& s = st();
    Lock l(s.mutex);
    s.content = std::move(content);
    s.content_error = std::move(error);
    s.content_answers = answers;
}

void standin_sc_script(std::string add_output_error, std::string start_error, bool start_answers) {
    auto& s = st();
    Lock l(s.mutex);
    s.add_output_error = std::move(add_output_error);
    s.start_error = std::move(start_error);
    s.start_answers = start_answers;
}

void standin_sc_update_answers(std::vector<std::optional<std::string>> answers) {
    auto& s = st();
    Lock l(s.mutex);
    s.update_answers = std::move(answers);
}

void standin_sc_deliver(int width, int height, std::size_t stride, std::vector<std::uint8_t> bytes, bool with_image) {
    std::function<void(SampleBufferRef)> handler;
    {
        auto& s = st();
        Lock l(s.mutex);
        handler = s.handler;
    }
    if (!handler) return;
    Pixels p{with_image ? width : -1, height, stride, std::move(bytes)};
    handler(reinterpret_cast<SampleBufferRef>(&p));
}

int standin_cv_locked() { return standins::read_locked(st(), &State::locked); }

}  // namespace zephra::platform::mac_api
#endif
