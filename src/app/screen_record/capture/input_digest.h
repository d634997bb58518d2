#pragma once

// Global mouse and keyboard capture for a recording: the raw input monitor,
// the aggregation of raw events into user actions, and the facade the
// recorder drives.

#include "app/screen_record/capture/input_listener.h"
#include "app/utils/json_text.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zephra::screen_record {

using ExplainHotkeyCallback = std::function<void()>;
using FrameNumberCallback = std::function<long()>;

inline constexpr double DOUBLE_CLICK_TIME_THRESHOLD = 0.5;
inline constexpr double DOUBLE_CLICK_DISTANCE_THRESHOLD = 0.01;

enum class RawType : std::uint8_t { mouse_move, mouse_click, mouse_scroll, key_press, key_release };

// Key and button names of raw events, stored once each. Ids never change and
// lookups may run while another thread adds names.
class NameTable {
public:
    NameTable();
    std::uint32_t intern(std::string_view name);
    std::string name(std::uint32_t id) const;
    std::vector<std::string> snapshot() const;

private:
    mutable std::mutex mutex_;
    std::deque<std::string> names_;
    std::unordered_map<std::string, std::uint32_t> ids_;
};

// One global input event, kept compact: a recording may hold hundreds of
// thousands of pointer moves. "name" is the key name of key events and the
// button name of clicks, as an id in the log's name table.
struct RawEvent {
    double timestamp = 0.0;
    double x = 0.0;
    double y = 0.0;
    std::int32_t frame = 0;
    std::uint32_t name = 0;
    std::int32_t dx = 0;
    std::int32_t dy = 0;
    RawType type = RawType::mouse_move;
    bool pressed = false;
};

struct RawEventLog {
    std::vector<RawEvent> events;
    std::shared_ptr<NameTable> names = std::make_shared<NameTable>();

    // Builders for synthetic logs (tests, benchmarks).
    void add_move(double t, double x, double y, long frame = 0);
    void add_click(double t, double x, double y, bool pressed, std::string_view button = "Button.left",
                   long frame = 0);
    void add_scroll(double t, double x, double y, int dx, int dy, long frame = 0);
    void add_key(double t, std::string_view key, bool pressed, long frame = 0);
    // The record as a map, keys in the documented order (for logs and tests).
    Json to_json(const RawEvent& e) const;
};

class InputMonitor {
public:
    explicit InputMonitor(FrameNumberCallback get_frame_number);
    ~InputMonitor();
    InputMonitor(const InputMonitor&) = delete;
    InputMonitor& operator=(const InputMonitor&) = delete;

    void set_explain_hotkey_callback(ExplainHotkeyCallback callback);
    // Starts both listeners. A listener that cannot start is reported on the
    // console and in start_error(); monitoring then goes on without it.
    void start_monitoring(std::optional<double> start_time = std::nullopt);
    // Stops both listeners and returns the period's events (empty when idle).
    RawEventLog stop_monitoring();

    bool is_monitoring() const { return is_monitoring_; }
    std::optional<double> start_time() const { return start_time_; }
    int canvas_min_x() const { return canvas_min_x_; }
    int canvas_min_y() const { return canvas_min_y_; }
    int canvas_width() const { return canvas_width_; }
    int canvas_height() const { return canvas_height_; }
    // Why a listener of the last start could not run; empty when both ran.
    std::string start_error() const;

    // Listener entry points (also driven directly by tests).
    void _on_mouse_move(double x, double y);
    void _on_mouse_click(double x, double y, const std::string& button, bool pressed);
    void _on_mouse_scroll(double x, double y, int dx, int dy);
    void _on_key_press(const KeyValue& key);
    void _on_key_release(const KeyValue& key);
    std::pair<double, double> _norm(double x, double y) const;
    static std::string _key_name(const KeyValue& key);
    static bool _is_alt_key(const KeyValue& key);
    static bool _is_i_key(const KeyValue& key);

private:
    // A new event of `type` at the current frame; append() stamps its time.
    RawEvent event_now(RawType type) const;
    std::uint32_t intern(const std::string& name);
    void append(RawEvent e);
    long frame_now() const;

    FrameNumberCallback get_frame_number_;
    mutable std::mutex events_mutex_;
    RawEventLog log_;
    std::atomic<bool> is_monitoring_{false};
    std::unique_ptr<InputListener> mouse_listener_;
    std::unique_ptr<InputListener> keyboard_listener_;
    std::optional<double> start_time_;
    int canvas_min_x_ = 0;
    int canvas_min_y_ = 0;
    int canvas_width_ = 1;
    int canvas_height_ = 1;
    mutable std::mutex callback_mutex_;
    ExplainHotkeyCallback explain_hotkey_callback_;
    std::atomic<bool> alt_held_{false};
    std::string start_error_;
};

class EventAggregator {
public:
    explicit EventAggregator(RawEventLog log, long canvas_width = 1920, long canvas_height = 1080);

    Json aggregate() const;

    const std::vector<RawEvent>& events() const { return events_; }
    long canvas_width() const { return canvas_width_; }
    long canvas_height() const { return canvas_height_; }

    struct Typing {
        std::string text;
        std::size_t next;
        double last;
    };
    struct Scroll {
        double x, y;
        long long dx, dy;
        std::size_t next;
        double last;
    };
    struct DoubleClick {
        std::optional<std::pair<double, double>> position;
        std::string button;
        std::size_t next;
        double t;
    };
    struct Drag {
        std::optional<std::pair<double, double>> from;
        std::pair<double, double> to;
        double start_ts;
        std::size_t next;
        double t;
    };
    struct Chord {
        std::optional<std::vector<std::string>> keys;
        std::size_t next;
        double t;
    };

    Typing _aggregate_typing(std::size_t start_idx) const;
    Scroll _aggregate_scroll(std::size_t start_idx) const;
    DoubleClick _detect_double_click(std::size_t start_idx) const;
    Drag _detect_drag(std::size_t start_idx) const;
    Chord _detect_hotkey_from_modifier(std::size_t start_idx) const;
    // All keys pressed in a chord -> display names, modifiers first; none
    // when no key besides modifiers was pressed.
    static std::optional<std::vector<std::string>> _normalize_hotkey_keys(
        const std::vector<std::string>& all_keys);
    std::pair<std::optional<Json>, std::size_t> _process_single_key(std::size_t start_idx) const;

    static bool is_modifier(std::string_view key);
    static std::string lone_display_name(std::string_view modifier);

private:
    const std::string& key_of(const RawEvent& e) const { return names_[e.name]; }

    std::vector<RawEvent> events_;
    std::vector<std::string> names_;
    long canvas_width_;
    long canvas_height_;
};

using SuppressRange = std::pair<double, double>;

class InputDigest {
public:
    explicit InputDigest(FrameNumberCallback get_frame_number_callback);

    void start_monitoring(std::optional<double> start_time = std::nullopt);
    void set_explain_hotkey_callback(ExplainHotkeyCallback callback);
    // Drops suppressed events, aggregates the rest and makes the actions'
    // times relative to the recording's start (three decimals).
    Json stop_monitoring(const std::optional<std::vector<SuppressRange>>& suppress_ranges = std::nullopt);

    // The stop's work on a captured log: `raw` keeps the filtered events.
    static Json digest(RawEventLog& raw, const std::optional<std::vector<SuppressRange>>& suppress_ranges,
                       int canvas_width, int canvas_height, std::optional<double> start_time);

    InputMonitor input_monitor;
    RawEventLog raw_events;
};

}  // namespace zephra::screen_record
