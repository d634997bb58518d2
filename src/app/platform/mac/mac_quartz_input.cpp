#include "app/platform/mac/mac_quartz_input.h"

#include <QString>

#include <algorithm>
#include <cmath>
#include <map>
#include <stdexcept>

#include "app/platform/mac/mac_api.h"
#include "app/utils/text.h"

namespace zephra::platform::mac {

namespace {

namespace api = mac_api;

constexpr std::uint32_t kHidTap = 0;
constexpr std::uint32_t kClickStateField = 1;
constexpr double kMultiClickSeconds = 0.5;

// Quartz mouse event types and button numbers.
struct ButtonEvents {
    std::uint32_t number, down, up, dragged;
};
constexpr ButtonEvents kLeft{0, 1, 2, 6}, kRight{1, 3, 4, 7}, kMiddle{2, 25, 26, 27};
constexpr std::uint32_t kMouseMoved = 5;

constexpr std::uint16_t kReturn = 36;

std::uint64_t modifier_flag(std::uint16_t code) {
    switch (code) {
        case 55:
        case 54:
            return api::kCGEventFlagMaskCommand;
        case 56:
        case 60:
            return api::kCGEventFlagMaskShift;
        case 58:
        case 61:
            return api::kCGEventFlagMaskAlternate;
        case 59:
        case 62:
            return api::kCGEventFlagMaskControl;
        default:
            return 0;
    }
}

std::string lower(const std::string& s) { return QString::fromStdString(s).toLower().toStdString(); }

// Posts and releases `event`; false when it could not be made.
bool post(api::CGEventRef event) {
    if (!event) return false;
    api::cg_event_post(kHidTap, event);
    api::cf_release(event);
    return true;
}

}  // namespace

QuartzInputCarrier::QuartzInputCarrier() {
    std::string error;
    if (!api::quartz_bind(&error)) throw std::runtime_error("Quartz unavailable: " + error);
}

std::optional<std::uint16_t> QuartzInputCarrier::key_code(const std::string& name_in) {
    // Virtual key codes of the ANSI keyboard.
    static const std::map<std::string, std::uint16_t> codes = {{"a", 0},
                                                               {"s", 1},
                                                               {"d", 2},
                                                               {"f", 3},
                                                               {"h", 4},
                                                               {"g", 5},
                                                               {"z", 6},
                                                               {"x", 7},
                                                               {"c", 8},
                                                               {"v", 9},
                                                               {"b", 11},
                                                               {"q", 12},
                                                               {"w", 13},
                                                               {"e", 14},
                                                               {"r", 15},
                                                               {"y", 16},
                                                               {"t", 17},
                                                               {"1", 18},
                                                               {"2", 19},
                                                               {"3", 20},
                                                               {"4", 21},
                                                               {"6", 22},
                                                               {"5", 23},
                                                               {"=", 24},
                                                               {"9", 25},
                                                               {"7", 26},
                                                               {"-", 27},
                                                               {"8", 28},
                                                               {"0", 29},
                                                               {"]", 30},
                                                               {"o", 31},
                                                               {"u", 32},
                                                               {"[", 33},
                                                               {"i", 34},
                                                               {"p", 35},
                                                               {"l", 37},
                                                               {"j", 38},
                                                               {"'", 39},
                                                               {"k", 40},
                                                               {";", 41},
                                                               {"\\", 42},
                                                               {",", 43},
                                                               {"/", 44},
                                                               {"n", 45},
                                                               {"m", 46},
                                                               {".", 47},
                                                               {"`", 50},
                                                               {"enter", 36},
                                                               {"return", 36},
                                                               {"tab", 48},
                                                               {"space", 49},
                                                               {"backspace", 51},
                                                               {"escape", 53},
                                                               {"esc", 53},
                                                               {"command", 55},
                                                               {"cmd", 55},
                                                               {"win", 55},
                                                               {"winleft", 55},
                                                               {"commandright", 54},
                                                               {"shift", 56},
                                                               {"shiftleft", 56},
                                                               {"shiftright", 60},
                                                               {"capslock", 57},
                                                               {"option", 58},
                                                               {"alt", 58},
                                                               {"optionleft", 58},
                                                               {"altleft", 58},
                                                               {"optionright", 61},
                                                               {"altright", 61},
                                                               {"ctrl", 59},
                                                               {"control", 59},
                                                               {"ctrlleft", 59},
                                                               {"ctrlright", 62},
                                                               {"fn", 63},
                                                               {"home", 115},
                                                               {"pageup", 116},
                                                               {"delete", 117},
                                                               {"del", 117},
                                                               {"end", 119},
                                                               {"pagedown", 121},
                                                               {"left", 123},
                                                               {"right", 124},
                                                               {"down", 125},
                                                               {"up", 126},
                                                               {"help", 114},
                                                               {"insert", 114},
                                                               {"f1", 122},
                                                               {"f2", 120},
                                                               {"f3", 99},
                                                               {"f4", 118},
                                                               {"f5", 96},
                                                               {"f6", 97},
                                                               {"f7", 98},
                                                               {"f8", 100},
                                                               {"f9", 101},
                                                               {"f10", 109},
                                                               {"f11", 103},
                                                               {"f12", 111},
                                                               {"f13", 105},
                                                               {"f14", 107},
                                                               {"f15", 113},
                                                               {"f16", 106},
                                                               {"f17", 64},
                                                               {"f18", 79},
                                                               {"f19", 80},
                                                               {"f20", 90}};
    auto it = codes.find(lower(name_in));
    if (it == codes.end()) return std::nullopt;
    return it->second;
}

QRect QuartzInputCarrier::primary_monitor() {
    const api::MacRect r = api::cg_main_display_bounds();
    return QRect(static_cast<int>(r.x), static_cast<int>(r.y), static_cast<int>(r.width), static_cast<int>(r.height));
}

std::uint64_t QuartzInputCarrier::layout_generation() {
    std::vector<std::int64_t> layout;
    for (const api::MacRect& r : api::cg_active_display_bounds())
        layout.insert(layout.end(),
                      {std::llround(r.x), std::llround(r.y), std::llround(r.width), std::llround(r.height)});
    std::lock_guard lock(mutex_);
    if (layout != last_layout_) {
        if (!last_layout_.empty()) ++generation_;
        last_layout_ = std::move(layout);
    }
    return generation_;
}

QPoint QuartzInputCarrier::pointer() {
    const api::MacPoint p = api::cg_pointer_location();
    return QPoint(static_cast<int>(std::floor(p.x)), static_cast<int>(std::floor(p.y)));
}

void QuartzInputCarrier::post_mouse(std::uint32_t type, QPoint at, std::uint32_t button, std::int64_t click_state) {
    api::CGEventRef event = api::cg_event_create_mouse_event(type, at.x(), at.y(), button);
    if (!event) throw std::runtime_error("the mouse event cannot be made");
    if (click_state > 0) api::cg_event_set_integer_field(event, kClickStateField, click_state);
    post(event);
}

void QuartzInputCarrier::move_to(int x, int y) {
    std::lock_guard lock(mutex_);
    // With a button held the move is a drag of that button.
    std::uint32_t type = kMouseMoved, button = kLeft.number;
    if (held_buttons_.count(kLeft.number))
        type = kLeft.dragged;
    else if (held_buttons_.count(kRight.number))
        type = kRight.dragged, button = kRight.number;
    else if (held_buttons_.count(kMiddle.number))
        type = kMiddle.dragged, button = kMiddle.number;
    post_mouse(type, QPoint(x, y), button, 0);
}

void QuartzInputCarrier::button(const std::string& name, bool down) {
    ButtonEvents b{};
    if (name == "left" || name == "primary")
        b = kLeft;
    else if (name == "middle")
        b = kMiddle;
    else if (name == "right" || name == "secondary")
        b = kRight;
    else
        throw std::invalid_argument("unknown mouse button: '" + name + "'");
    const QPoint at = pointer();
    std::lock_guard lock(mutex_);
    if (down) {
        const auto now = Clock::now();
        const bool again = last_button_ == b.number && last_press_at_ == at &&
                           std::chrono::duration<double>(now - last_press_time_).count() < kMultiClickSeconds;
        click_count_ = again ? click_count_ + 1 : 1;
        last_button_ = b.number;
        last_press_at_ = at;
        last_press_time_ = now;
        post_mouse(b.down, at, b.number, click_count_);
        held_buttons_.insert(b.number);
    } else {
        post_mouse(b.up, at, b.number, std::max(1, click_count_));
        held_buttons_.erase(b.number);
    }
}

void QuartzInputCarrier::wheel(int vertical_clicks, int horizontal_clicks) {
    if (vertical_clicks == 0 && horizontal_clicks == 0) return;
    // Wheel 2 counts positive to the left.
    if (!post(api::cg_event_create_scroll_wheel_event(vertical_clicks, -horizontal_clicks)))
        throw std::runtime_error("the wheel event cannot be made");
}

bool QuartzInputCarrier::key_known(const std::string& name) { return key_code(name).has_value(); }

void QuartzInputCarrier::key(const std::string& name, bool down) {
    const std::optional<std::uint16_t> code = key_code(name);
    if (!code) throw std::invalid_argument("unknown key name: '" + name + "'");
    std::lock_guard lock(mutex_);
    const std::uint64_t flag = modifier_flag(*code);
    if (flag) held_flags_ = down ? held_flags_ | flag : held_flags_ & ~flag;
    api::CGEventRef event = api::cg_event_create_keyboard_event(*code, down);
    if (!event) throw std::runtime_error("the key event for '" + name + "' cannot be made");
    if (held_flags_) api::cg_event_set_flags(event, held_flags_);
    post(event);
}

bool QuartzInputCarrier::type_text(const std::string& utf8) {
    for (char32_t cp : utils::decode_utf8(utf8)) {
        for (bool down : {true, false}) {
            if (cp == U'\n') {
                if (!post(api::cg_event_create_keyboard_event(kReturn, down))) return false;
                continue;
            }
            api::CGEventRef event = api::cg_event_create_keyboard_event(0, down);
            if (!event) return false;
            const std::u16string units = utils::utf16_units(cp);
            api::cg_event_set_unicode_string(event, units);
            post(event);
        }
    }
    return true;
}

QImage QuartzInputCarrier::grab(const QRect& r) {
    std::vector<std::uint8_t> bgra;
    const api::MacRect area{static_cast<double>(r.x()), static_cast<double>(r.y()), static_cast<double>(r.width()),
                            static_cast<double>(r.height())};
    if (r.width() <= 0 || r.height() <= 0 || !api::cg_copy_screen_bgra(area, r.width(), r.height(), &bgra) ||
        bgra.size() != static_cast<std::size_t>(r.width()) * r.height() * 4)
        throw std::runtime_error("the screen cannot be copied");
    QImage out(r.width(), r.height(), QImage::Format_RGB32);
    for (int y = 0; y < r.height(); ++y) {
        const std::uint8_t* src = bgra.data() + static_cast<std::size_t>(y) * r.width() * 4;
        auto* dst = reinterpret_cast<QRgb*>(out.scanLine(y));
        for (int x = 0; x < r.width(); ++x) dst[x] = qRgb(src[4 * x + 2], src[4 * x + 1], src[4 * x]);
    }
    return out;
}

}  // namespace zephra::platform::mac
