// Recording stand-ins of the Quartz keyboard, mouse and wheel events, the
// display and screen-copy calls, and the user32
// monitor and input calls, for systems that have neither, so the logic built
// on them runs in tests.

#include "app/platform/mac/mac_api.h"
#include "app/platform/standins/quartz_event_standin.h"
#include "app/platform/win/win_api.h"

#include <mutex>

#if !defined(__APPLE__)
namespace zephra::platform::mac_api {

namespace {
std::mutex g_mutex;
std::vector<std::string> g_calls;
std::string g_bind_error;
int g_fail_create = 0;
MacPoint g_pointer;
std::vector<MacRect> g_displays = {MacRect{0, 0, 1440, 900}};
bool g_copy_fails = false;
}  // namespace

bool quartz_bind(std::string* error) {
    std::lock_guard lock(g_mutex);
    if (g_bind_error.empty()) return true;
    if (error) *error = g_bind_error;
    return false;
}

CGEventRef cg_event_create_keyboard_event(CGKeyCode key, bool key_down) {
    std::lock_guard lock(g_mutex);
    if (g_fail_create > 0 && --g_fail_create == 0) return nullptr;
    g_calls.push_back(std::string(key_down ? "down " : "up ") + std::to_string(key));
    auto* event = new QuartzEvent();
    event->key = key;
    event->down = key_down;
    return event;
}

void cg_event_set_flags(CGEventRef, CGEventFlags flags) {
    std::lock_guard lock(g_mutex);
    g_calls.push_back("flags " + std::to_string(flags));
}

void cg_event_post(CGEventTapLocation tap, CGEventRef event) {
    std::lock_guard lock(g_mutex);
    g_calls.push_back("post " + std::to_string(tap));
    // A posted mouse event puts the pointer where it happened.
    if (event && event->type != 0) g_pointer = event->location;
}

CGEventRef cg_event_create_mouse_event(std::uint32_t type, double x, double y, std::uint32_t button) {
    std::lock_guard lock(g_mutex);
    if (g_fail_create > 0 && --g_fail_create == 0) return nullptr;
    g_calls.push_back("mouse " + std::to_string(type) + " " + std::to_string(static_cast<long>(x)) + " " +
                      std::to_string(static_cast<long>(y)) + " " + std::to_string(button));
    auto* event = new QuartzEvent{};
    event->type = type;
    event->location = {x, y};
    return event;
}

void cg_event_set_integer_field(CGEventRef, std::uint32_t field, std::int64_t value) {
    std::lock_guard lock(g_mutex);
    g_calls.push_back("field " + std::to_string(field) + " " + std::to_string(value));
}

void cg_event_set_unicode_string(CGEventRef, const std::u16string& text) {
    std::lock_guard lock(g_mutex);
    std::string units;
    for (char16_t u : text) units += (units.empty() ? "" : ",") + std::to_string(static_cast<unsigned>(u));
    g_calls.push_back("unicode " + units);
}

void cf_release(CGEventRef event) {
    std::lock_guard lock(g_mutex);
    g_calls.push_back("release");
    delete event;
}

CGEventRef cg_event_create_scroll_wheel_event(std::int32_t wheel1, std::int32_t wheel2) {
    std::lock_guard lock(g_mutex);
    if (g_fail_create > 0 && --g_fail_create == 0) return nullptr;
    g_calls.push_back("scroll " + std::to_string(wheel1) + " " + std::to_string(wheel2));
    return new QuartzEvent{};
}

MacPoint cg_pointer_location() {
    std::lock_guard lock(g_mutex);
    return g_pointer;
}

MacRect cg_main_display_bounds() {
    std::lock_guard lock(g_mutex);
    return g_displays.empty() ? MacRect{} : g_displays.front();
}

std::vector<MacRect> cg_active_display_bounds() {
    std::lock_guard lock(g_mutex);
    return g_displays;
}

bool cg_copy_screen_bgra(const MacRect& area, int width, int height, std::vector<std::uint8_t>* bgra) {
    std::lock_guard lock(g_mutex);
    g_calls.push_back("copy " + std::to_string(static_cast<long>(area.x)) + " " + std::to_string(static_cast<long>(area.y)) +
                      " " + std::to_string(width) + " " + std::to_string(height));
    if (g_copy_fails || width <= 0 || height <= 0) return false;
    bgra->assign(static_cast<std::size_t>(width) * height * 4, 0xFF);
    for (int row = 0; row < height; ++row) {
        for (int col = 0; col < width; ++col) {
            std::uint8_t* p = bgra->data() + (static_cast<std::size_t>(row) * width + col) * 4;
            p[0] = static_cast<std::uint8_t>((static_cast<long>(area.x) + col) & 0xFF);
            p[1] = static_cast<std::uint8_t>((static_cast<long>(area.y) + row) & 0xFF);
            p[2] = 0x80;
        }
    }
    return true;
}

void standin_quartz_screen(MacPoint pointer, std::vector<MacRect> displays, bool copy_fails) {
    std::lock_guard lock(g_mutex);
    g_pointer = pointer;
    g_displays = std::move(displays);
    g_copy_fails = copy_fails;
}

std::vector<std::string> standin_quartz_calls() {
    std::lock_guard lock(g_mutex);
    return g_calls;
}

void standin_quartz_reset(std::string bind_error, int fail_create_nth) {
    std::lock_guard lock(g_mutex);
    g_calls.clear();
    g_bind_error = std::move(bind_error);
    g_fail_create = fail_create_nth;
}

}  // namespace zephra::platform::mac_api
#endif

#if !defined(_WIN32)
namespace zephra::platform::win_api {

namespace {
std::mutex g_mutex;
std::vector<RECT> g_monitors;
std::vector<SentInput> g_sent;
}  // namespace

bool enum_display_monitors(const std::function<bool(const RECT&)>& visit) {
    std::vector<RECT> monitors;
    {
        std::lock_guard lock(g_mutex);
        monitors = g_monitors;
    }
    for (const auto& m : monitors)
        if (!visit(m)) break;
    return true;
}

std::uint32_t send_input(std::uint32_t count, const INPUT* inputs, int size) {
    std::lock_guard lock(g_mutex);
    for (std::uint32_t i = 0; i < count; ++i) g_sent.push_back({inputs[i], size});
    return count;
}

void standin_set_monitors(std::vector<RECT> monitors) {
    std::lock_guard lock(g_mutex);
    g_monitors = std::move(monitors);
    g_sent.clear();
}

std::vector<SentInput> standin_sent_inputs() {
    std::lock_guard lock(g_mutex);
    return g_sent;
}

}  // namespace zephra::platform::win_api
#endif
