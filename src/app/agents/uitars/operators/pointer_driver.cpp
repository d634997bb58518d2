#include "app/agents/uitars/operators/pointer_driver.h"

#include "app/agents/uitars/operators/overlay.h"
#include "app/agents/uitars/py_literal.h"
#include "app/platform/clipboard_paste.h"
#include "app/platform/win/win_api.h"
#include "app/platform/system_entries.h"
#include "app/utils/numfmt.h"
#include "app/utils/json_fields.h"
#include "app/utils/text.h"
#include "app/diag/console.h"

#include <QBuffer>
#include <QString>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace zephra::agents::uitars {

namespace {

// Pause the layer makes after every call, and the click rhythm.
constexpr double kCallPause = 0.05;
constexpr double kSettle = 0.05;
constexpr double kHold = 0.06;
constexpr double kClickGap = 0.08;
constexpr double kScrollUnits = 500;

std::mutex g_maker_mutex;
PointerLibMaker g_maker;
std::mutex g_paster_mutex;
TextPaster g_paster;

using platform::System;

// What the module sets up once, at its first use.
struct Binding {
    System system;
    std::vector<std::pair<std::string, std::string>> keys;
};

std::mutex g_binding_mutex;
std::optional<System> g_pretended_system;
std::shared_ptr<const Binding> g_binding;

std::vector<std::pair<std::string, std::string>> key_table(System system) {
    const bool mac = system == System::MacOS;
    const char* control = mac ? "command" : "ctrl";
    return {{"return", "enter"},
            {"enter", "enter"},
            {"esc", "escape"},
            {"escape", "escape"},
            {"space", "space"},
            {"tab", "tab"},
            {"backspace", "backspace"},
            {"delete", "delete"},
            {"del", "delete"},
            {"home", "home"},
            {"end", "end"},
            {"page up", "pageup"},
            {"pageup", "pageup"},
            {"page down", "pagedown"},
            {"pagedown", "pagedown"},
            {"arrowup", "up"},
            {"arrowdown", "down"},
            {"arrowleft", "left"},
            {"arrowright", "right"},
            {"up", "up"},
            {"down", "down"},
            {"left", "left"},
            {"right", "right"},
            {"meta", mac ? "command" : "winleft"},
            {"win", "winleft"},
            {"cmd", "command"},
            {"command", "command"},
            {"ctrl", control},
            {"control", control},
            {"shift", "shift"},
            {"alt", mac ? "option" : "alt"},
            {"option", "option"},
            {",", ","}};
}

std::shared_ptr<const Binding> binding() {
    std::lock_guard lock(g_binding_mutex);
    if (!g_binding) {
        const System system = g_pretended_system.value_or(platform::current_system());
        if (system == System::Windows) platform::win_entries::request_dpi_awareness();
        g_binding = std::make_shared<const Binding>(Binding{system, key_table(system)});
    }
    return g_binding;
}

// The module is set up (DPI awareness first) before an operator makes its
// input layer.
std::shared_ptr<PointerLib> set_up_then(std::shared_ptr<PointerLib> lib) {
    binding();
    return lib ? std::move(lib) : make_pointer_lib();
}

// A pointer coordinate as a whole screen pixel, the fraction dropped.
int truncated(double v, const char* name) {
    if (!std::isfinite(v)) throw std::invalid_argument(std::string(name) + " is not a number");
    const double t = std::trunc(v);
    if (t < std::numeric_limits<int>::min() || t > std::numeric_limits<int>::max())
        throw std::invalid_argument(std::string(name) + " is outside the screen's range");
    return static_cast<int>(t);
}

struct Win32Flags {
    std::uint32_t press;
    std::uint32_t release;
};

Win32Flags win32_flags(const std::string& button) {
    namespace w = platform::win_api;
    if (button == "right") return {w::MOUSEEVENTF_RIGHTDOWN, w::MOUSEEVENTF_RIGHTUP};
    if (button == "middle") return {w::MOUSEEVENTF_MIDDLEDOWN, w::MOUSEEVENTF_MIDDLEUP};
    return {w::MOUSEEVENTF_LEFTDOWN, w::MOUSEEVENTF_LEFTUP};
}

void say(const std::string& line, diag::ConsoleStream to = diag::ConsoleStream::out) {
    diag::console_write(to, line + "\n");
}

std::string lower(std::string_view s) {
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())).toLower().toStdString();
}

std::string not_text(std::string_view key, const Json&) { return "action input " + std::string(key) + " is not text"; }

std::string input_text(const Json& inputs, const char* key, const char* fallback) {
    return utils::member_text(inputs, key, {utils::Unset::absent, utils::NonText::error, not_text}, fallback);
}

}  // namespace

void PointerLib::sleep(double seconds) {
    if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

constinit platform::SystemEntry<std::shared_ptr<PointerLib>()> win_pointer_lib("make_win_pointer_lib");
constinit platform::SystemEntry<std::shared_ptr<PointerLib>()> mac_pointer_lib("make_mac_pointer_lib");

std::shared_ptr<PointerLib> make_pointer_lib() {
    PointerLibMaker maker;
    {
        std::lock_guard lock(g_maker_mutex);
        maker = g_maker;
    }
    if (maker) return maker();
    switch (operator_system()) {
        case System::Windows:
            return win_pointer_lib();
        case System::MacOS:
            return mac_pointer_lib();
        default:
            return make_x11_pointer_lib();
    }
}

void set_pointer_lib_maker_for_tests(PointerLibMaker maker) {
    std::lock_guard lock(g_maker_mutex);
    g_maker = std::move(maker);
}

void set_text_paster(TextPaster paster) {
    std::lock_guard lock(g_paster_mutex);
    g_paster = std::move(paster);
}

platform::System operator_system() { return binding()->system; }

void set_operator_system_for_tests(std::optional<platform::System> system) {
    std::lock_guard lock(g_binding_mutex);
    g_pretended_system = system;
    g_binding.reset();
}

std::vector<std::pair<std::string, std::string>> key_map() { return binding()->keys; }

std::string _map_key(std::string_view k) {
    const std::string key = lower(utils::trim(k));
    const std::shared_ptr<const Binding> b = binding();
    for (const auto& [from, to] : b->keys)
        if (from == key) return to;
    return key;
}

std::vector<std::string> _split_hotkey(std::string_view key_str) {
    std::string s(key_str);
    std::replace(s.begin(), s.end(), '+', ' ');
    std::vector<std::string> out;
    const std::u32string cps = utils::decode_utf8(s);
    std::u32string piece;
    auto flush = [&] {
        if (!piece.empty()) out.push_back(_map_key(utils::encode_utf8(piece)));
        piece.clear();
    };
    for (char32_t cp : cps) {
        if (utils::is_unicode_space(cp))
            flush();
        else
            piece += cp;
    }
    flush();
    return out;
}

PointerDriverOperator::PointerDriverOperator(bool show_marker, int marker_duration_ms, std::shared_ptr<PointerLib> lib)
    : lib_(set_up_then(std::move(lib))), _show_marker(show_marker), _marker_duration_ms(marker_duration_ms) {}

PointerDriverOperator::~PointerDriverOperator() { release_held(); }

void PointerDriverOperator::after_call() { lib_->sleep(kCallPause); }
void PointerDriverOperator::pause(double seconds) { lib_->sleep(seconds); }

QPoint PointerDriverOperator::to_desktop(const ScreenPoint& p) const {
    return QPoint(static_cast<int>(p.x) + origin_.x(), static_cast<int>(p.y) + origin_.y());
}

void PointerDriverOperator::move(std::int64_t x, std::int64_t y, double duration) {
    lib_->move_to(static_cast<int>(x), static_cast<int>(y), duration);
    after_call();
}

void PointerDriverOperator::button_down(const std::string& button) {
    held_buttons_.insert(button);
    lib_->mouse_down(button);
    after_call();
}

void PointerDriverOperator::button_up(const std::string& button) {
    lib_->mouse_up(button);
    held_buttons_.erase(button);
    after_call();
}

Screenshot PointerDriverOperator::screenshot() {
    const QRect area = lib_->monitor();
    QImage image = lib_->grab_monitor();
    if (image.isNull()) throw std::runtime_error("screen capture failed");
    const int w = image.width();
    const int h = image.height();
    // The monitor's own size over the capture: pixels to pointer coordinates.
    const double factor = w != 0 ? static_cast<double>(area.width()) / w : 1.0;
    origin_ = area.topLeft();
    if (!_dpi_logged) {
        _dpi_logged = true;
        std::string line = "[screenshot] capture=" + std::to_string(w) + "x" + std::to_string(h) + "  " + lib_->name() +
                           "=" + std::to_string(area.width()) + "x" + std::to_string(area.height()) +
                           "  scale=" + utils::format_fixed(factor, 4);
        if (factor != 1.0) line += "  \u2190 mismatch; check DPI awareness";
        say(line);
    }
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    if (!image.convertToFormat(QImage::Format_RGB888).save(&buffer, "PNG"))
        throw std::runtime_error("could not encode the screenshot as PNG");
    return Screenshot{png.toStdString(), w, h, factor};
}

void PointerDriverOperator::_mark(std::int64_t x, std::int64_t y) {
    if (_show_marker) uitars::show_marker(static_cast<int>(x), static_cast<int>(y), _marker_duration_ms);
}

void PointerDriverOperator::_robust_click(double x_in, double y_in, const std::string& button, int clicks) {
    if (operator_system() == System::Windows) return _win32_click(x_in, y_in, button, clicks);
    const int x = truncated(x_in, "x");
    const int y = truncated(y_in, "y");
    move(x, y);
    pause(kSettle);
    for (int i = 0; i < clicks; ++i) {
        button_down(button);
        pause(kHold);
        button_up(button);
        if (i < clicks - 1) pause(kClickGap);
    }
}

void PointerDriverOperator::_win32_click(double x_in, double y_in, const std::string& button, int clicks) {
    const Win32Flags flags = win32_flags(button);
    const int x = truncated(x_in, "x");
    const int y = truncated(y_in, "y");
    // The events carry no movement: each acts where the cursor was put.
    platform::win_entries::set_cursor_pos(x, y);
    pause(kSettle);
    for (int i = 0; i < clicks; ++i) {
        held_win32_releases_.insert(flags.release);
        platform::win_entries::mouse_event(flags.press, 0, 0, 0, 0);
        pause(kHold);
        platform::win_entries::mouse_event(flags.release, 0, 0, 0, 0);
        held_win32_releases_.erase(flags.release);
        if (i < clicks - 1) pause(kClickGap);
    }
}

void PointerDriverOperator::_paste_text(const std::string& s) {
    if (s.empty()) return;
    TextPaster paster;
    {
        std::lock_guard lock(g_paster_mutex);
        paster = g_paster;
    }
    if (!paster) paster = &platform::clipboard_paste::paste_text_at_focus;
    try {
        if (paster(s)) return;
    } catch (const std::exception& e) {
        say(std::string("[operator] paste failed: ") + e.what(), diag::ConsoleStream::error);
    }
    lib_->type_text(s, 0.01);
    after_call();
}

void PointerDriverOperator::drag(const GuiAction& parsed) {
    // Points the parser already put on the screen come first.
    std::vector<QPoint> points;
    for (const ScreenPoint& p : parsed.path_coords) points.push_back(to_desktop(p));
    const Json* path = parsed.action_inputs.is_object() && parsed.action_inputs.contains("path")
                           ? &parsed.action_inputs.at("path")
                           : nullptr;
    const bool usable = path && path->is_array() && path->size() >= 2 &&
                        std::all_of(path->begin(), path->end(), [](const Json& p) { return p.is_object(); });
    if (points.empty() && usable) {
        // Points in thousandths of the screen.
        for (const Json& p : *path) {
            if (!p.contains("x") || !p.contains("y")) continue;
            auto x = number_of(p.at("x"));
            auto y = number_of(p.at("y"));
            if (!x || !y) throw std::invalid_argument("path point is not a number: " + display_form(p));
            const QRect area = lib_->monitor();
            const double W = parsed.screen && parsed.screen->first != 0 ? parsed.screen->first : area.width();
            const double H = parsed.screen && parsed.screen->second != 0 ? parsed.screen->second : area.height();
            points.emplace_back(static_cast<int>(utils::round_half_even_to_int(*x / 1000.0 * W)) + origin_.x(),
                                static_cast<int>(utils::round_half_even_to_int(*y / 1000.0 * H)) + origin_.y());
        }
        if (points.empty()) return;
    }
    if (points.size() >= 2 || (usable && !points.empty())) {
        _mark(points[0].x(), points[0].y());
        move(points[0].x(), points[0].y());
        button_down("left");
        for (size_t i = 1; i < points.size(); ++i) move(points[i].x(), points[i].y(), 0.1);
        button_up("left");
        return;
    }
    if (parsed.start_coords && parsed.end_coords) {
        const QPoint a = to_desktop(*parsed.start_coords);
        const QPoint b = to_desktop(*parsed.end_coords);
        _mark(a.x(), a.y());
        _mark(b.x(), b.y());
        move(a.x(), a.y());
        button_down("left");
        move(b.x(), b.y(), 0.5);
        button_up("left");
    }
}

bool PointerDriverOperator::_click(const GuiAction& parsed) {
    struct Click {
        const char* types[3];
        const char* button;
        int clicks;
    };
    static const Click kClicks[] = {{{"click", "left_click", "left_single"}, "left", 1},
                                    {{"left_double", "double_click", nullptr}, "left", 2},
                                    {{"right_single", "right_click", nullptr}, "right", 1},
                                    {{"middle_click", nullptr, nullptr}, "middle", 1},
                                    {{"triple_click", nullptr, nullptr}, "left", 3}};
    for (const Click& c : kClicks) {
        for (const char* t : c.types) {
            if (t && parsed.action_type == t) {
                if (!parsed.start_coords) return true;
                const QPoint p = to_desktop(*parsed.start_coords);
                _mark(p.x(), p.y());
                _robust_click(p.x(), p.y(), c.button, c.clicks);
                return true;
            }
        }
    }
    return false;
}

// The text pasted; a final newline (or the two characters "\n") submits it
// with Enter.
void PointerDriverOperator::_type_text(const Json& inputs) {
    std::string content = input_text(inputs, "content", "");
    bool submit = false;
    if (content.ends_with("\\n")) {
        content.resize(content.size() - 2);
        submit = true;
    } else if (content.ends_with('\n')) {
        content.pop_back();
        submit = true;
    }
    _paste_text(content);
    if (submit) {
        pause(0.05);
        lib_->key_down("enter");
        lib_->key_up("enter");
        after_call();
    }
}

// A key held down or let go; held keys are remembered for the release at
// the end of the run.
void PointerDriverOperator::_press_or_release(const std::string& type, const Json& inputs) {
    const std::string key = _map_key(input_text(inputs, "key", ""));
    if (key.empty()) return;
    if (type == "press") {
        held_keys_.push_back(key);
        lib_->key_down(key);
    } else {
        lib_->key_up(key);
        std::erase(held_keys_, key);
    }
    after_call();
}

void PointerDriverOperator::_scroll(const GuiAction& parsed) {
    const std::string direction = lower(input_text(parsed.action_inputs, "direction", "down"));
    if (parsed.start_coords) {
        const QPoint p = to_desktop(*parsed.start_coords);
        move(p.x(), p.y());
    }
    if (direction == "up" || direction == "down") {
        lib_->scroll(direction == "up" ? kScrollUnits : -kScrollUnits);
        after_call();
    } else if ((direction == "left" || direction == "right") && lib_->has_hscroll()) {
        lib_->hscroll(direction == "right" ? kScrollUnits : -kScrollUnits);
        after_call();
    }
}

void PointerDriverOperator::execute(const GuiAction& parsed) {
    const std::string& type = parsed.action_type;
    const Json& inputs = parsed.action_inputs;
    if (_click(parsed)) return;
    if (type == "drag" || type == "left_click_drag" || type == "select") return drag(parsed);
    if (type == "mouse_move" || type == "hover") {
        if (!parsed.start_coords) return;
        const QPoint p = to_desktop(*parsed.start_coords);
        _mark(p.x(), p.y());
        move(p.x(), p.y());
        return;
    }
    if (type == "type") return _type_text(inputs);
    if (type == "hotkey") {
        const std::vector<std::string> keys = _split_hotkey(input_text(inputs, "key", ""));
        if (keys.empty()) return;
        lib_->hotkey(keys);
        after_call();
        return;
    }
    if (type == "press" || type == "release") return _press_or_release(type, inputs);
    if (type == "scroll") return _scroll(parsed);
    if (type == "wait") return pause(1.0);
    if (type == "finished" || type == "call_user" || type == "error_env" || type == "max_loop") return;
    say("[operator] unhandled action: " + type + " (" + display_form(inputs) + ")");
}

void PointerDriverOperator::release_held() noexcept {
    const std::vector<std::string> keys = std::move(held_keys_);
    held_keys_.clear();
    for (auto it = keys.rbegin(); it != keys.rend(); ++it) {
        try {
            lib_->key_up(*it);
        } catch (...) {
        }
    }
    const std::set<std::uint32_t> releases = std::move(held_win32_releases_);
    held_win32_releases_.clear();
    for (std::uint32_t flag : releases) {
        try {
            platform::win_entries::mouse_event(flag, 0, 0, 0, 0);
        } catch (...) {
        }
    }
    const std::set<std::string> buttons = std::move(held_buttons_);
    held_buttons_.clear();
    for (const std::string& b : buttons) {
        try {
            lib_->mouse_up(b);
        } catch (...) {
        }
    }
}

}  // namespace zephra::agents::uitars
