#include "app/screen_record/capture/input_digest.h"

#include "app/screen_record/capture/screen_grabber.h"
#include "app/utils/numfmt.h"
#include "app/diag/console.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <iostream>

namespace zephra::screen_record {
namespace {

double wall_now() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// Code point of a text that holds exactly one UTF-8 encoded character.
std::optional<std::uint32_t> single_code_point(const std::string& s) {
    if (s.empty()) return std::nullopt;
    const auto b0 = static_cast<unsigned char>(s[0]);
    std::size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 6 ? 2 : (b0 >> 4) == 14 ? 3 : (b0 >> 3) == 30 ? 4 : 0;
    if (len == 0 || s.size() != len) return std::nullopt;
    std::uint32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (std::size_t i = 1; i < len; ++i) {
        const auto b = static_cast<unsigned char>(s[i]);
        if ((b >> 6) != 2) return std::nullopt;
        cp = (cp << 6) | (b & 0x3F);
    }
    return cp;
}

}  // namespace

// ---- name table and raw event log -----------------------------------------

NameTable::NameTable() {
    intern("");
    intern("Button.left");
}

std::uint32_t NameTable::intern(std::string_view name) {
    std::lock_guard lock(mutex_);
    auto it = ids_.find(std::string(name));
    if (it != ids_.end()) return it->second;
    const auto id = static_cast<std::uint32_t>(names_.size());
    names_.emplace_back(name);
    ids_.emplace(names_.back(), id);
    return id;
}

std::string NameTable::name(std::uint32_t id) const {
    std::lock_guard lock(mutex_);
    return id < names_.size() ? names_[id] : std::string();
}

void RawEventLog::add_move(double t, double x, double y, long frame) {
    events.push_back({t, x, y, std::int32_t(frame), 0, 0, 0, RawType::mouse_move, false});
}

void RawEventLog::add_click(double t, double x, double y, bool pressed, std::string_view button, long frame) {
    events.push_back({t, x, y, std::int32_t(frame), names->intern(button), 0, 0, RawType::mouse_click, pressed});
}

void RawEventLog::add_scroll(double t, double x, double y, int dx, int dy, long frame) {
    events.push_back({t, x, y, std::int32_t(frame), 0, dx, dy, RawType::mouse_scroll, false});
}

void RawEventLog::add_key(double t, std::string_view key, bool pressed, long frame) {
    events.push_back({t, 0.0, 0.0, std::int32_t(frame), names->intern(key), 0, 0,
                      pressed ? RawType::key_press : RawType::key_release, pressed});
}

Json RawEventLog::to_json(const RawEvent& e) const {
    Json j = Json::object();
    switch (e.type) {
        case RawType::mouse_move:
            j["type"] = "mouse_move";
            j["frame"] = e.frame;
            j["x"] = e.x;
            j["y"] = e.y;
            break;
        case RawType::mouse_click:
            j["type"] = "mouse_click";
            j["frame"] = e.frame;
            j["x"] = e.x;
            j["y"] = e.y;
            j["button"] = names->name(e.name);
            j["pressed"] = e.pressed;
            break;
        case RawType::mouse_scroll:
            j["type"] = "mouse_scroll";
            j["frame"] = e.frame;
            j["x"] = e.x;
            j["y"] = e.y;
            j["dx"] = e.dx;
            j["dy"] = e.dy;
            break;
        case RawType::key_press:
        case RawType::key_release:
            j["type"] = e.type == RawType::key_press ? "key_press" : "key_release";
            j["frame"] = e.frame;
            j["key"] = names->name(e.name);
            break;
    }
    j["timestamp"] = e.timestamp;
    return j;
}

// ---- raw input monitor ----------------------------------------------------

InputMonitor::InputMonitor(FrameNumberCallback get_frame_number) : get_frame_number_(std::move(get_frame_number)) {}

InputMonitor::~InputMonitor() {
    is_monitoring_ = false;
    if (mouse_listener_) mouse_listener_->stop();
    if (keyboard_listener_) keyboard_listener_->stop();
}

void InputMonitor::set_explain_hotkey_callback(ExplainHotkeyCallback callback) {
    std::lock_guard lock(callback_mutex_);
    explain_hotkey_callback_ = std::move(callback);
}

std::string InputMonitor::start_error() const {
    std::lock_guard lock(events_mutex_);
    return start_error_;
}

void InputMonitor::start_monitoring(std::optional<double> start_time) {
    if (is_monitoring_) return;
    is_monitoring_ = true;
    {
        std::lock_guard lock(events_mutex_);
        log_ = RawEventLog{};
        start_error_.clear();
    }
    start_time_ = start_time ? *start_time : wall_now();
    alt_held_ = false;

    auto report = [this](const std::string& what, const std::exception& e) {
        diag::console_line_of("[InputMonitor] ", what, " failed to start: ", e.what());
        std::lock_guard lock(events_mutex_);
        if (!start_error_.empty()) start_error_ += "; ";
        start_error_ += what + ": " + e.what();
    };

    try {
        const MonitorGeometry mon = primary_monitor();
        canvas_min_x_ = mon.left;
        canvas_min_y_ = mon.top;
        canvas_width_ = mon.width;
        canvas_height_ = mon.height;
    } catch (const std::exception& e) {
        // Without a display there is nothing to listen to either; the
        // listeners below report it the same way.
        report("screen geometry", e);
    }

    auto& hooks = input_listener_hooks();
    try {
        MouseHandlers mh;
        mh.on_move = [this](double x, double y) { _on_mouse_move(x, y); };
        mh.on_click = [this](double x, double y, const std::string& b, bool p) { _on_mouse_click(x, y, b, p); };
        mh.on_scroll = [this](double x, double y, int dx, int dy) { _on_mouse_scroll(x, y, dx, dy); };
        mouse_listener_ = hooks.make_mouse_listener(std::move(mh));
        mouse_listener_->start();
    } catch (const std::exception& e) {
        report("mouse listener", e);
    }

    if (hooks.pin_keyboard_layout) hooks.pin_keyboard_layout();

    try {
        KeyHandlers kh;
        kh.on_press = [this](const KeyValue& k) { _on_key_press(k); };
        kh.on_release = [this](const KeyValue& k) { _on_key_release(k); };
        keyboard_listener_ = hooks.make_keyboard_listener(std::move(kh));
        keyboard_listener_->start();
        if (!keyboard_listener_->is_alive()) {
            diag::console_line("[InputMonitor] keyboard listener failed to start — macOS 需要在 系统设置 → 隐私与安全 → " "输入监控 中授权本应用 （从开发目录运行时需要给运行它的终端和解释器授权；" "打包后的 Zephra 应用需要单独授权）");
        }
    } catch (const std::exception& e) {
        report("keyboard listener", e);
    }
}

RawEventLog InputMonitor::stop_monitoring() {
    if (!is_monitoring_) return RawEventLog{};
    is_monitoring_ = false;
    if (mouse_listener_) {
        mouse_listener_->stop();
        mouse_listener_.reset();
    }
    if (keyboard_listener_) {
        keyboard_listener_->stop();
        keyboard_listener_.reset();
    }
    std::lock_guard lock(events_mutex_);
    RawEventLog copy;
    copy.events = log_.events;
    copy.names = log_.names;
    return copy;
}

long InputMonitor::frame_now() const { return get_frame_number_ ? get_frame_number_() : 0; }

RawEvent InputMonitor::event_now(RawType type) const {
    RawEvent e;
    e.type = type;
    e.frame = std::int32_t(frame_now());
    return e;
}

std::uint32_t InputMonitor::intern(const std::string& name) {
    std::shared_ptr<NameTable> names;
    {
        std::lock_guard lock(events_mutex_);
        names = log_.names;
    }
    return names->intern(name);
}

void InputMonitor::append(RawEvent e) {
    e.timestamp = wall_now();
    std::lock_guard lock(events_mutex_);
    log_.events.push_back(e);
}

std::pair<double, double> InputMonitor::_norm(double x, double y) const {
    const double fx = canvas_width_ != 0 ? (x - canvas_min_x_) / double(canvas_width_) : 0.0;
    const double fy = canvas_height_ != 0 ? (y - canvas_min_y_) / double(canvas_height_) : 0.0;
    return {fx, fy};
}

void InputMonitor::_on_mouse_move(double x, double y) {
    if (!is_monitoring_) return;
    const auto [fx, fy] = _norm(x, y);
    RawEvent e = event_now(RawType::mouse_move);
    e.x = fx;
    e.y = fy;
    append(e);
}

void InputMonitor::_on_mouse_click(double x, double y, const std::string& button, bool pressed) {
    if (!is_monitoring_) return;
    const auto [fx, fy] = _norm(x, y);
    RawEvent e = event_now(RawType::mouse_click);
    e.x = fx;
    e.y = fy;
    e.name = intern(button);
    e.pressed = pressed;
    append(e);
}

void InputMonitor::_on_mouse_scroll(double x, double y, int dx, int dy) {
    if (!is_monitoring_) return;
    const auto [fx, fy] = _norm(x, y);
    RawEvent e = event_now(RawType::mouse_scroll);
    e.x = fx;
    e.y = fy;
    e.dx = dx;
    e.dy = dy;
    append(e);
}

void InputMonitor::_on_key_press(const KeyValue& key) {
    if (!is_monitoring_) return;
    if (_is_alt_key(key)) {
        alt_held_ = true;
    } else if (alt_held_ && _is_i_key(key)) {
        ExplainHotkeyCallback cb;
        {
            std::lock_guard lock(callback_mutex_);
            cb = explain_hotkey_callback_;
        }
        if (cb) {
            try {
                cb();
            } catch (const std::exception& e) {
                diag::console_line_of("[InputMonitor] explain hotkey callback failed: ", e.what());
            } catch (...) {
                diag::console_line("[InputMonitor] explain hotkey callback failed: unknown error");
            }
        }
    }
    RawEvent e = event_now(RawType::key_press);
    e.pressed = true;
    e.name = intern(_key_name(key));
    append(e);
}

void InputMonitor::_on_key_release(const KeyValue& key) {
    if (!is_monitoring_) return;
    if (_is_alt_key(key)) alt_held_ = false;
    RawEvent e = event_now(RawType::key_release);
    e.name = intern(_key_name(key));
    append(e);
}

std::string InputMonitor::_key_name(const KeyValue& key) {
    if (key.is_special() || !key.chr) return key.text_form();
    const std::string& c = *key.chr;
    const auto cp = single_code_point(c);
    if (!cp) return key.text_form();
    if (*cp >= 32) return c;
    if (*cp >= 1 && *cp <= 26) return std::string(1, char(*cp + 96));
    return key.text_form();
}

bool InputMonitor::_is_alt_key(const KeyValue& key) {
    return key.special == "alt" || key.special == "alt_l" || key.special == "alt_r" || key.special == "alt_gr";
}

bool InputMonitor::_is_i_key(const KeyValue& key) {
    if (key.is_special()) return false;
    if (key.chr && (*key.chr == "i" || *key.chr == "I")) return true;
    return key.vk && *key.vk == 34;
}

// ---- facade ------------------------------------------------------------------

InputDigest::InputDigest(FrameNumberCallback get_frame_number_callback)
    : input_monitor(std::move(get_frame_number_callback)) {}

void InputDigest::start_monitoring(std::optional<double> start_time) { input_monitor.start_monitoring(start_time); }

void InputDigest::set_explain_hotkey_callback(ExplainHotkeyCallback callback) {
    input_monitor.set_explain_hotkey_callback(std::move(callback));
}

Json InputDigest::stop_monitoring(const std::optional<std::vector<SuppressRange>>& suppress_ranges) {
    raw_events = input_monitor.stop_monitoring();
    return digest(raw_events, suppress_ranges, input_monitor.canvas_width(), input_monitor.canvas_height(),
                  input_monitor.start_time());
}

Json InputDigest::digest(RawEventLog& raw, const std::optional<std::vector<SuppressRange>>& suppress_ranges,
                         int canvas_width, int canvas_height, std::optional<double> start_time) {
    if (raw.events.empty()) return Json::array();
    if (suppress_ranges && !suppress_ranges->empty()) {
        std::vector<RawEvent> kept;
        kept.reserve(raw.events.size());
        for (const RawEvent& e : raw.events) {
            bool inside = false;
            for (const auto& [open, close] : *suppress_ranges) {
                if (open <= e.timestamp && e.timestamp <= close) {
                    inside = true;
                    break;
                }
            }
            if (!inside) kept.push_back(e);
        }
        raw.events = std::move(kept);
    }
    if (raw.events.empty()) return Json::array();
    Json actions = EventAggregator(raw, canvas_width, canvas_height).aggregate();
    if (start_time) {
        for (Json& action : actions) {
            for (auto& [key, value] : action.items()) {
                if (key == "timestamp" || key.rfind("timestamp_", 0) == 0) {
                    value = utils::round_half_even(value.get<double>() - *start_time, 3);
                }
            }
        }
    }
    return actions;
}

}  // namespace zephra::screen_record
