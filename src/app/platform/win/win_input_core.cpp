#include "app/platform/win/win_input_core.h"

#include <map>
#include <stdexcept>

#include "app/platform/win/win_api.h"
#include "app/utils/ascii.h"
#include "app/utils/text.h"

namespace zephra::platform::win {

namespace {

namespace api = win_api;

api::INPUT mouse_record(std::uint32_t flags, std::int32_t data = 0) {
    api::INPUT in{};
    in.type = api::INPUT_MOUSE;
    in.u.mi.dwFlags = flags;
    in.u.mi.mouseData = static_cast<std::uint32_t>(data);
    return in;
}

api::INPUT key_record(std::uint16_t vk, std::uint16_t scan, std::uint32_t flags) {
    api::INPUT in{};
    in.type = api::INPUT_KEYBOARD;
    in.u.ki.wVk = vk;
    in.u.ki.wScan = scan;
    in.u.ki.dwFlags = flags;
    return in;
}

std::uint32_t send(const std::vector<api::INPUT>& records) {
    if (records.empty()) return 0;
    return api::send_input(static_cast<std::uint32_t>(records.size()), records.data(),
                           static_cast<int>(sizeof(api::INPUT)));
}

}  // namespace

void request_dpi_awareness() {
    try {
        api::set_process_dpi_awareness(api::PROCESS_PER_MONITOR_DPI_AWARE);
        return;
    } catch (...) {
    }
    try {
        api::set_process_dpi_aware();
    } catch (...) {
    }
}

namespace input_core {

std::optional<VirtualKey> virtual_key(const std::string& name_in) {
    // Extended keys: the navigation block, the right-hand modifiers, the
    // Windows and menu keys.
    static const std::map<std::string, VirtualKey> names = {
        {"enter", {0x0D, false}},      {"return", {0x0D, false}},     {"esc", {0x1B, false}},
        {"escape", {0x1B, false}},     {"space", {0x20, false}},      {"tab", {0x09, false}},
        {"backspace", {0x08, false}},  {"delete", {0x2E, true}},      {"del", {0x2E, true}},
        {"insert", {0x2D, true}},      {"home", {0x24, true}},        {"end", {0x23, true}},
        {"pageup", {0x21, true}},      {"pagedown", {0x22, true}},    {"up", {0x26, true}},
        {"down", {0x28, true}},        {"left", {0x25, true}},        {"right", {0x27, true}},
        {"ctrl", {0x11, false}},       {"control", {0x11, false}},    {"ctrlleft", {0xA2, false}},
        {"ctrlright", {0xA3, true}},   {"shift", {0x10, false}},      {"shiftleft", {0xA0, false}},
        {"shiftright", {0xA1, false}}, {"alt", {0x12, false}},        {"altleft", {0xA4, false}},
        {"altright", {0xA5, true}},    {"win", {0x5B, true}},         {"winleft", {0x5B, true}},
        {"winright", {0x5C, true}},    {"command", {0x5B, true}},     {"option", {0x12, false}},
        {"apps", {0x5D, true}},        {"menu", {0x5D, true}},        {"capslock", {0x14, false}},
        {"numlock", {0x90, true}},     {"printscreen", {0x2C, true}}, {"pause", {0x13, false}}};
    const std::string name = utils::ascii_lower(name_in);
    if (auto it = names.find(name); it != names.end()) return it->second;
    if (name.size() >= 2 && name[0] == 'f' && name.find_first_not_of("0123456789", 1) == std::string::npos &&
        name.size() <= 3) {
        const int n = std::stoi(name.substr(1));
        if (n >= 1 && n <= 24) return VirtualKey{static_cast<std::uint16_t>(0x70 + n - 1), false};
    }
    // One character: the key the layout makes it with.
    const std::u32string cps = utils::decode_utf8(name_in);
    if (cps.size() == 1 && cps[0] <= 0xFFFF) {
        const std::int16_t scan = api::vk_key_scan(static_cast<char16_t>(cps[0]));
        if (scan != -1) return VirtualKey{static_cast<std::uint16_t>(scan & 0xFF), false};
    }
    return std::nullopt;
}

std::pair<int, int> primary_size() {
    return {api::get_system_metrics(api::SM_CXSCREEN), api::get_system_metrics(api::SM_CYSCREEN)};
}

std::vector<std::int32_t> layout_signature() {
    std::vector<std::int32_t> layout;
    api::enum_display_monitors([&layout](const api::RECT& r) {
        layout.insert(layout.end(), {r.left, r.top, r.right, r.bottom});
        return true;
    });
    layout.push_back(api::get_system_metrics(api::SM_CXSCREEN));
    layout.push_back(api::get_system_metrics(api::SM_CYSCREEN));
    return layout;
}

std::pair<int, int> cursor() {
    api::POINT p{};
    if (!api::get_cursor_pos(&p)) throw std::runtime_error("the cursor position cannot be read");
    return {p.x, p.y};
}

void move_to(int x, int y) { api::set_cursor_pos(x, y); }

void button(const std::string& name, bool down) {
    std::uint32_t flags = 0;
    if (name == "left" || name == "primary")
        flags = down ? api::MOUSEEVENTF_LEFTDOWN : api::MOUSEEVENTF_LEFTUP;
    else if (name == "middle")
        flags = down ? api::MOUSEEVENTF_MIDDLEDOWN : api::MOUSEEVENTF_MIDDLEUP;
    else if (name == "right" || name == "secondary")
        flags = down ? api::MOUSEEVENTF_RIGHTDOWN : api::MOUSEEVENTF_RIGHTUP;
    else
        throw std::invalid_argument("unknown mouse button: '" + name + "'");
    send({mouse_record(flags)});
}

void wheel(int vertical_clicks, int horizontal_clicks) {
    std::vector<api::INPUT> records;
    if (vertical_clicks != 0)
        records.push_back(mouse_record(api::MOUSEEVENTF_WHEEL, vertical_clicks * api::WHEEL_DELTA));
    if (horizontal_clicks != 0)
        records.push_back(mouse_record(api::MOUSEEVENTF_HWHEEL, horizontal_clicks * api::WHEEL_DELTA));
    send(records);
}

void key(const std::string& name, bool down) {
    const std::optional<VirtualKey> k = virtual_key(name);
    if (!k) throw std::invalid_argument("unknown key name: '" + name + "'");
    std::uint32_t flags = down ? 0 : api::KEYEVENTF_KEYUP;
    if (k->extended) flags |= api::KEYEVENTF_EXTENDEDKEY;
    if (send({key_record(k->vk, 0, flags)}) != 1)
        throw std::runtime_error("the key event for '" + name + "' was not taken");
}

bool type_text(const std::string& utf8) {
    bool all = true;
    for (char32_t cp : utils::decode_utf8(utf8)) {
        std::vector<api::INPUT> records;
        if (cp == U'\n') {
            records = {key_record(0x0D, 0, 0), key_record(0x0D, 0, api::KEYEVENTF_KEYUP)};
        } else {
            const std::u16string units = utils::utf16_units(cp);
            for (char16_t u : units) records.push_back(key_record(0, u, api::KEYEVENTF_UNICODE));
            for (char16_t u : units) records.push_back(key_record(0, u, api::KEYEVENTF_UNICODE | api::KEYEVENTF_KEYUP));
        }
        if (send(records) != records.size()) all = false;
    }
    return all;
}

std::vector<std::uint32_t> grab(int x, int y, int width, int height) {
    std::vector<std::uint8_t> bgra;
    if (width <= 0 || height <= 0 || !api::screen_copy_bgra(x, y, width, height, &bgra) ||
        bgra.size() != static_cast<std::size_t>(width) * height * 4)
        throw std::runtime_error("the screen cannot be copied");
    std::vector<std::uint32_t> out(static_cast<std::size_t>(width) * height);
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = 0xFF000000u | std::uint32_t(bgra[4 * i + 2]) << 16 | std::uint32_t(bgra[4 * i + 1]) << 8 | bgra[4 * i];
    return out;
}

}  // namespace input_core

}  // namespace zephra::platform::win
