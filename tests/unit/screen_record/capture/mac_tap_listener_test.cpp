// The macOS listeners over the event-tap stand-in: scripted Quartz events
// become the raw events and the actions of a recording.
#include "app/platform/mac/mac_api.h"
#include "app/screen_record/capture/input_digest.h"
#include "app/screen_record/capture/mac_tap_listener.h"
#include "app/screen_record/capture/screen_grabber.h"

#include <gtest/gtest.h>

#include <atomic>

using namespace zephra;
using namespace zephra::screen_record;
namespace mac_api = zephra::platform::mac_api;

namespace {

constexpr mac_api::CGEventFlags kCtrlL = 0x40001, kShiftL = 0x20002, kOptL = 0x80020;

class MacTapListenerTest : public ::testing::Test {
protected:
    void SetUp() override {
        mac_api::standin_tap_reset();
        mac_api::standin_quartz_reset();
        set_display_list_source_for_tests([] {
            return std::vector<MonitorGeometry>{{0, 0, 1440, 900}, {0, 0, 1440, 900}};
        });
        auto& h = input_listener_hooks();
        h.make_mouse_listener = make_mac_mouse_listener;
        h.make_keyboard_listener = make_mac_keyboard_listener;
        h.pin_keyboard_layout = [] {};
        mac_api::standin_set_key_chars(0x00, u"a", u"A", u"\u00e5");
        mac_api::standin_set_key_chars(0x04, u"h", u"H", u"\u02d9");
        mac_api::standin_set_key_chars(0x08, u"c", u"C", u"\u00e7");
        mac_api::standin_set_key_chars(0x22, u"i", u"I", u"");  // Option+I is a dead key
    }
    void TearDown() override {
        reset_input_listener_hooks();
        set_display_list_source_for_tests(nullptr);
        mac_api::standin_tap_reset();
    }

    static void mouse(std::uint32_t type, double x, double y,
                      std::vector<std::pair<std::uint32_t, std::int64_t>> fields = {}) {
        mac_api::StandinTapEvent e;
        e.type = type;
        e.location = {x, y};
        e.fields = std::move(fields);
        mac_api::standin_tap_post(e);
    }
    static void key(std::uint32_t type, std::uint16_t code, mac_api::CGEventFlags flags = 0) {
        mac_api::StandinTapEvent e;
        e.type = type;
        e.fields = {{9, code}};
        e.flags = flags;
        mac_api::standin_tap_post(e);
    }
    static void tap(std::uint16_t code, mac_api::CGEventFlags flags = 0) {
        key(10, code, flags);
        key(11, code, flags);
    }

    static std::vector<Json> without_times(const Json& list) {
        std::vector<Json> out;
        for (Json j : list) {
            j.erase("timestamp");
            j.erase("frame");
            out.push_back(j);
        }
        return out;
    }
};

}  // namespace

TEST_F(MacTapListenerTest, QuartzEventsBecomeRawEventsAndActions) {
    std::atomic<int> hotkeys{0};
    InputMonitor m([] { return 3L; });
    m.set_explain_hotkey_callback([&] { ++hotkeys; });
    m.start_monitoring(1000.0);
    ASSERT_EQ(m.start_error(), "");
    EXPECT_EQ(mac_api::standin_live_taps(), 2);

    mouse(1, 720, 450);                  // left down
    mouse(2, 720, 450);                  // left up
    mouse(5, 144, 90);                   // move
    mouse(22, 144, 90, {{11, -3}});      // wheel: three lines down
    mouse(22, 144, 90, {{11, 0}});       // a zero delta is no scroll
    mouse(25, 0, 0, {{3, 2}});           // middle down
    mouse(26, 0, 0, {{3, 2}});           // middle up
    ASSERT_TRUE(mac_api::standin_tap_drain(2.0));
    tap(0x00);                           // a
    tap(0x31);                           // space
    key(12, 0x3B, kCtrlL);               // left control down
    tap(0x08, kCtrlL);                   // c with control: a control character
    key(12, 0x3B, 0);
    key(12, 0x38, kShiftL);              // left shift down
    tap(0x04, kShiftL);                  // H
    key(12, 0x38, 0);
    tap(0x24);                           // return
    tap(0x60);                           // f5
    key(12, 0x3A, kOptL);                // left option down
    tap(0x22, kOptL);                    // I with option: no character, code 34
    key(12, 0x3A, 0);
    ASSERT_TRUE(mac_api::standin_tap_drain(2.0));

    RawEventLog log = m.stop_monitoring();
    EXPECT_EQ(mac_api::standin_live_taps(), 0);
    EXPECT_EQ(hotkeys.load(), 1);

    std::vector<Json> raw;
    for (const RawEvent& e : log.events) raw.push_back(log.to_json(e));
    std::vector<std::string> keys;
    for (const Json& j : raw)
        if (j["type"] == "key_press") keys.push_back(j["key"]);
    EXPECT_EQ(keys, (std::vector<std::string>{"a", "Key.space", "Key.ctrl_l", "c", "Key.shift", "H", "Key.enter",
                                              "Key.f5", "Key.alt_l", "<34>"}));
    const std::vector<Json> head(raw.begin(), raw.begin() + 6);
    EXPECT_EQ(without_times(head), without_times(Json::parse(R"([
        {"type":"mouse_click","frame":3,"x":0.5,"y":0.5,"button":"Button.left","pressed":true},
        {"type":"mouse_click","frame":3,"x":0.5,"y":0.5,"button":"Button.left","pressed":false},
        {"type":"mouse_move","frame":3,"x":0.1,"y":0.1},
        {"type":"mouse_scroll","frame":3,"x":0.1,"y":0.1,"dx":0,"dy":-3},
        {"type":"mouse_click","frame":3,"x":0.0,"y":0.0,"button":"Button.middle","pressed":true},
        {"type":"mouse_click","frame":3,"x":0.0,"y":0.0,"button":"Button.middle","pressed":false}])")));

    const Json actions = InputDigest::digest(log, std::nullopt, 1440, 900, 1000.0);
    std::vector<std::string> summary;
    for (const Json& a : actions) {
        std::string s = a["type"];
        if (a.contains("text")) s += " " + a["text"].get<std::string>();
        if (a.contains("key")) s += " " + a["key"].get<std::string>();
        if (a.contains("keys"))
            for (const Json& k : a["keys"]) s += " " + k.get<std::string>();
        if (a.contains("button")) s += " " + a["button"].get<std::string>();
        summary.push_back(s);
    }
    EXPECT_EQ(summary, (std::vector<std::string>{"click Button.left", "scroll", "click Button.middle", "type a ",
                                                 "hotkey Ctrl C", "hotkey Shift H", "key Enter", "key F5",
                                                 "hotkey Alt <34>"}));
}

TEST_F(MacTapListenerTest, CharactersUseTheLayoutReadAtStartNotOnTheTapThread) {
    InputMonitor m([] { return 0L; });
    m.start_monitoring();
    mac_api::standin_tap_calls();
    tap(0x00, kShiftL);
    ASSERT_TRUE(mac_api::standin_tap_drain(2.0));
    m.stop_monitoring();
    // Shift as the Carbon modifier bit; the layout read at start (type 40).
    const auto calls = mac_api::standin_tap_calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "translate 0 down 2 layout 40"), calls.end());
}

TEST_F(MacTapListenerTest, RefusedKeyboardTapKeepsMouseEvents) {
    // Without input-monitoring access the system refuses keyboard taps.
    InputMonitor m([] { return 0L; });
    auto& h = input_listener_hooks();
    h.make_keyboard_listener = [](KeyHandlers k) {
        mac_api::standin_tap_refuse(true);
        auto l = make_mac_keyboard_listener(std::move(k));
        return l;
    };
    testing::internal::CaptureStdout();
    m.start_monitoring();
    const std::string out = testing::internal::GetCapturedStdout();
    mac_api::standin_tap_refuse(false);
    EXPECT_NE(out.find("[InputMonitor] keyboard listener failed to start"), std::string::npos) << out;
    mouse(1, 10, 10);
    ASSERT_TRUE(mac_api::standin_tap_drain(2.0));
    EXPECT_EQ(m.stop_monitoring().events.size(), 1u);
    EXPECT_EQ(mac_api::standin_live_taps(), 0);
}

TEST_F(MacTapListenerTest, RefusedMouseTapIsAStartError) {
    mac_api::standin_tap_refuse(true);
    InputMonitor m([] { return 0L; });
    testing::internal::CaptureStdout();
    m.start_monitoring();
    testing::internal::GetCapturedStdout();
    EXPECT_NE(m.start_error().find("refused an event tap for the mouse"), std::string::npos) << m.start_error();
    m.stop_monitoring();
}

TEST_F(MacTapListenerTest, TapSwitchedOffByTheSystemIsSwitchedOnAgain) {
    InputMonitor m([] { return 0L; });
    m.start_monitoring();
    mac_api::standin_tap_calls();
    testing::internal::CaptureStdout();
    mac_api::standin_tap_disable_all();
    ASSERT_TRUE(mac_api::standin_tap_drain(2.0));
    testing::internal::GetCapturedStdout();
    const auto calls = mac_api::standin_tap_calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "tapEnable 1"), 2);
    mouse(5, 1, 1);
    tap(0x31);
    ASSERT_TRUE(mac_api::standin_tap_drain(2.0));
    EXPECT_EQ(m.stop_monitoring().events.size(), 3u);
}

TEST_F(MacTapListenerTest, MediaKeysAndCapsLock) {
    InputMonitor m([] { return 0L; });
    m.start_monitoring();
    mac_api::StandinTapEvent media;
    media.type = 14;
    media.subtype = 8;
    media.data1 = (16L << 16) | (0xA << 8);
    mac_api::standin_tap_post(media);
    media.data1 = (16L << 16) | (0xB << 8);
    mac_api::standin_tap_post(media);
    media.subtype = 7;  // not a key
    mac_api::standin_tap_post(media);
    key(12, 0x39, 0x10000);
    ASSERT_TRUE(mac_api::standin_tap_drain(2.0));
    RawEventLog log = m.stop_monitoring();
    std::vector<std::string> seen;
    for (const RawEvent& e : log.events) seen.push_back(log.to_json(e)["type"].get<std::string>() + " " +
                                                       log.to_json(e)["key"].get<std::string>());
    EXPECT_EQ(seen, (std::vector<std::string>{"key_press Key.media_play_pause", "key_release Key.media_play_pause",
                                              "key_press Key.caps_lock", "key_release Key.caps_lock"}));
}

TEST_F(MacTapListenerTest, StartAndStopTwentyTimesLeavesNoTapOrThread) {
    InputMonitor m([] { return 0L; });
    for (int i = 0; i < 20; ++i) {
        m.start_monitoring();
        if (i % 2) tap(0x00);
        m.stop_monitoring();
        ASSERT_EQ(mac_api::standin_live_taps(), 0) << "round " << i;
    }
}
