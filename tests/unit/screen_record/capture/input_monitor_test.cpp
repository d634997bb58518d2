// The raw input monitor and the capture facade, driven through scripted
// listeners.
#include "app/screen_record/capture/input_digest.h"
#include "app/screen_record/capture/screen_grabber.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace zephra;
using namespace zephra::screen_record;

namespace {

struct ListenerState {
    bool fail_start = false;
    bool alive_after_start = true;
    bool started = false;
    bool stopped = false;
};

struct FakeListener : InputListener {
    explicit FakeListener(ListenerState& s) : s(s) {}
    ListenerState& s;
    void start() override {
        if (s.fail_start) throw std::runtime_error("the X server has no RECORD extension; input capture is off");
        s.started = true;
    }
    void stop() override { s.stopped = true; }
    bool is_alive() const override { return s.started && s.alive_after_start && !s.stopped; }
};

class InputMonitorTest : public ::testing::Test {
protected:
    void SetUp() override {
        set_display_list_source_for_tests([this] { return displays; });
        auto& h = input_listener_hooks();
        h.make_mouse_listener = [this](MouseHandlers m) {
            mouse = std::move(m);
            mouse_state = ListenerState{};
            mouse_state.fail_start = fail_mouse;
            return std::make_unique<FakeListener>(mouse_state);
        };
        h.make_keyboard_listener = [this](KeyHandlers k) {
            keys = std::move(k);
            keyboard_state = ListenerState{};
            keyboard_state.alive_after_start = keyboard_alive;
            return std::make_unique<FakeListener>(keyboard_state);
        };
    }
    void TearDown() override {
        reset_input_listener_hooks();
        set_display_list_source_for_tests(nullptr);
    }

    std::vector<MonitorGeometry> displays = {{0, 0, 800, 600}, {0, 0, 800, 600}};
    bool fail_mouse = false;
    bool keyboard_alive = true;
    MouseHandlers mouse;
    KeyHandlers keys;
    ListenerState mouse_state;
    ListenerState keyboard_state;
};

KeyValue ch(const std::string& c) { return KeyValue::character(c); }

}  // namespace

TEST_F(InputMonitorTest, RecordsNormalisedEventsWithFrameNumbers) {
    long frame = 7;
    InputMonitor m([&] { return frame; });
    EXPECT_EQ(m.stop_monitoring().events.size(), 0u);
    m.start_monitoring(1000.0);
    EXPECT_TRUE(mouse_state.started);
    mouse.on_click(400, 300, "Button.left", true);
    frame = 8;
    mouse.on_click(800, 600, "Button.left", false);
    mouse.on_scroll(-80, 0, 0, -1);
    keys.on_press(KeyValue::named("space"));
    const RawEventLog log = m.stop_monitoring();
    EXPECT_TRUE(mouse_state.stopped && keyboard_state.stopped);
    ASSERT_EQ(log.events.size(), 4u);
    Json first = log.to_json(log.events[0]);
    EXPECT_EQ(first["frame"], 7);
    EXPECT_EQ(first["x"], 0.5);
    EXPECT_EQ(first["y"], 0.5);
    EXPECT_EQ(first["button"], "Button.left");
    EXPECT_EQ(first["pressed"], true);
    EXPECT_EQ(log.to_json(log.events[1])["x"], 1.0);
    EXPECT_EQ(log.to_json(log.events[1])["frame"], 8);
    EXPECT_EQ(log.to_json(log.events[2])["x"], -0.1);
    EXPECT_EQ(log.to_json(log.events[3])["key"], "Key.space");
    // Keys of each record in the documented order.
    std::vector<std::string> keys_of_click;
    for (auto& [k, v] : first.items()) keys_of_click.push_back(k);
    EXPECT_EQ(keys_of_click, (std::vector<std::string>{"type", "frame", "x", "y", "button", "pressed", "timestamp"}));
    // Nothing after the stop, and a second stop returns nothing again.
    mouse.on_move(1, 1);
    EXPECT_TRUE(m.stop_monitoring().events.empty());
    EXPECT_EQ(m.start_time(), 1000.0);
}

TEST_F(InputMonitorTest, CanvasOffsetsAndZeroWidth) {
    displays = {{0, 0, 300, 600}, {100, 0, 200, 600}};
    InputMonitor m([] { return 0L; });
    m.start_monitoring();
    EXPECT_EQ(m._norm(50, 300).first, -0.25);
    m.stop_monitoring();
    displays = {{0, 0, 0, 600}, {0, 0, 0, 600}};
    m.start_monitoring();
    EXPECT_EQ(m._norm(50, 300).first, 0.0);
    m.stop_monitoring();
}

TEST_F(InputMonitorTest, KeyNames) {
    struct Case {
        KeyValue key;
        std::string name;
    };
    const std::vector<Case> cases = {
        {ch("a"), "a"},
        {ch("A"), "A"},
        {ch("é"), "é"},
        {ch("\x01"), "a"},
        {ch("\x1a"), "z"},
        {ch(" "), " "},
        {KeyValue::character(std::string("\x1b"), 27L), "\x1b"},
        {KeyValue::named("space"), "Key.space"},
        {KeyValue::character(std::nullopt, 65L), "<65>"},
        {KeyValue::character(std::string("ab"), 5L), "ab"},
    };
    for (const auto& c : cases) EXPECT_EQ(InputMonitor::_key_name(c.key), c.name) << c.name;
}

TEST_F(InputMonitorTest, ExplainHotkeyRunsBeforeTheIPressIsRecorded) {
    InputMonitor m([] { return 0L; });
    std::vector<std::size_t> seen_at;
    m.start_monitoring();
    // Alt held before the start does not count: released and pressed again.
    m.set_explain_hotkey_callback([&] { seen_at.push_back(99); });
    keys.on_press(ch("i"));
    EXPECT_TRUE(seen_at.empty());
    keys.on_press(KeyValue::named("alt_l"));
    keys.on_press(ch("I"));
    keys.on_press(KeyValue::character(std::string("ˆ"), 34L));  // Option+I on macOS
    keys.on_release(ch("i"));
    keys.on_press(KeyValue::named("alt_r"));
    keys.on_release(KeyValue::named("alt_r"));
    keys.on_press(ch("i"));  // no Alt held any more
    EXPECT_EQ(seen_at.size(), 2u);

    // A failing callback is reported and the press still recorded.
    m.set_explain_hotkey_callback([] { throw std::runtime_error("boom"); });
    keys.on_press(KeyValue::named("alt_gr"));
    testing::internal::CaptureStdout();
    keys.on_press(ch("i"));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[InputMonitor] explain hotkey callback failed: boom"), std::string::npos);
    const RawEventLog log = m.stop_monitoring();
    EXPECT_EQ(log.to_json(log.events.back())["key"], "i");
    EXPECT_EQ(log.events.size(), 10u);
}

TEST_F(InputMonitorTest, ListenerThatCannotStartIsReportedAndCaptureGoesOn) {
    fail_mouse = true;
    keyboard_alive = false;
    InputMonitor m([] { return 0L; });
    testing::internal::CaptureStdout();
    m.start_monitoring();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[InputMonitor] mouse listener failed to start: the X server has no RECORD extension"),
              std::string::npos);
    EXPECT_NE(out.find("[InputMonitor] keyboard listener failed to start — macOS"), std::string::npos);
    EXPECT_NE(m.start_error().find("RECORD"), std::string::npos);
    keys.on_press(ch("a"));
    EXPECT_EQ(m.stop_monitoring().events.size(), 1u);
    EXPECT_TRUE(keyboard_state.stopped);
}

TEST_F(InputMonitorTest, NoDisplayIsReportedNotThrown) {
    set_display_list_source_for_tests([]() -> std::vector<MonitorGeometry> { throw std::runtime_error("cannot open the X display"); });
    InputDigest d([] { return 0L; });
    testing::internal::CaptureStdout();
    EXPECT_NO_THROW(d.start_monitoring(5.0));
    EXPECT_NE(testing::internal::GetCapturedStdout().find("cannot open the X display"), std::string::npos);
    EXPECT_EQ(d.stop_monitoring(), Json::array());
}

TEST_F(InputMonitorTest, FacadeDropsSuppressedRangesAndMakesTimesRelative) {
    InputDigest d([] { return 0L; });
    EXPECT_EQ(d.stop_monitoring(), Json::array());  // no start

    RawEventLog log;
    log.add_click(112.3456, 0.5, 0.5, true);
    log.add_click(112.4, 0.7, 0.7, false);  // a drag
    log.add_key(120.0, "a", true);
    log.add_key(121.0, "b", true);
    log.add_key(130.0, "c", true);

    struct Case {
        std::optional<std::vector<SuppressRange>> ranges;
        std::vector<std::string> texts;
    };
    const std::vector<Case> cases = {
        {std::nullopt, {"ab", "c"}},
        {std::vector<SuppressRange>{}, {"ab", "c"}},
        {std::vector<SuppressRange>{{121.0, 125.0}}, {"a", "c"}},   // start inclusive
        {std::vector<SuppressRange>{{119.0, 120.0}}, {"b", "c"}},   // end inclusive
        {std::vector<SuppressRange>{{125.0, 119.0}}, {"ab", "c"}},  // reversed: drops nothing
    };
    for (const auto& c : cases) {
        RawEventLog raw = log;
        const Json actions = InputDigest::digest(raw, c.ranges, 1920, 1080, 100.0);
        std::vector<std::string> texts;
        for (const auto& a : actions) {
            if (a["type"] == "type") texts.push_back(a["text"]);
        }
        EXPECT_EQ(texts, c.texts);
        EXPECT_EQ(actions[0]["type"], "drag");
        EXPECT_EQ(actions[0]["timestamp_start"], 12.346);
        EXPECT_EQ(actions[0]["timestamp_end"], 12.4);
    }
    RawEventLog all = log;
    EXPECT_EQ(InputDigest::digest(all, std::vector<SuppressRange>{{0.0, 1e10}}, 1920, 1080, 100.0), Json::array());
    EXPECT_TRUE(all.events.empty());
    // Without a start time the absolute times stay.
    RawEventLog abs = log;
    EXPECT_EQ(InputDigest::digest(abs, std::nullopt, 1920, 1080, std::nullopt).back()["timestamp"], 130.0);
}
