// The Windows listeners over the low-level hook stand-in: fed hook events
// become the raw events and the actions of a recording.
#include "app/platform/win/win_api.h"
#include "app/screen_record/capture/input_digest.h"
#include "app/screen_record/capture/screen_grabber.h"
#include "app/screen_record/capture/win_hook_listener.h"

#include <gtest/gtest.h>

#include <atomic>

using namespace zephra;
using namespace zephra::screen_record;
namespace win_api = zephra::platform::win_api;

namespace {

class WinHookListenerTest : public ::testing::Test {
protected:
    void SetUp() override {
        win_api::standin_hooks_reset();
        set_display_list_source_for_tests([] {
            return std::vector<MonitorGeometry>{{0, 0, 1920, 1080}, {0, 0, 1920, 1080}};
        });
        auto& h = input_listener_hooks();
        h.make_mouse_listener = make_win_mouse_listener;
        h.make_keyboard_listener = make_win_keyboard_listener;
        h.pin_keyboard_layout = [] {};
        win_api::standin_set_key_chars('A', u"a", u"A");
        win_api::standin_set_key_chars('C', u"c", u"C");
        win_api::standin_set_key_chars('H', u"h", u"H");
        win_api::standin_set_key_chars('I', u"i", u"I");
        win_api::standin_set_key_chars('Q', u"q", u"Q");
    }
    void TearDown() override {
        reset_input_listener_hooks();
        set_display_list_source_for_tests(nullptr);
        win_api::standin_hooks_reset();
    }

    static void key(std::uint32_t vk, bool down, std::uint32_t scan = 0) {
        win_api::KBDLLHOOKSTRUCT k{vk, scan, down ? 0u : win_api::LLKHF_UP, 0, 0};
        const bool alt = (win_api::get_async_key_state(0x12) & 0x8000) || vk == 0xA4 || vk == 0xA5;
        const std::uint32_t msg = down ? (alt ? win_api::WM_SYSKEYDOWN : win_api::WM_KEYDOWN)
                                       : (alt ? win_api::WM_SYSKEYUP : win_api::WM_KEYUP);
        win_api::standin_feed_key(msg, k);
    }
    static void tap(std::uint32_t vk) {
        key(vk, true);
        key(vk, false);
    }
    static void mouse(std::uint32_t msg, int x, int y, std::int16_t high = 0) {
        win_api::MSLLHOOKSTRUCT m{{x, y}, std::uint32_t(std::uint16_t(high)) << 16, 0, 0, 0};
        win_api::standin_feed_mouse(msg, m);
    }

    static std::vector<std::string> summary(const Json& actions) {
        std::vector<std::string> out;
        for (const Json& a : actions) {
            std::string s = a["type"];
            if (a.contains("text")) s += " " + a["text"].get<std::string>();
            if (a.contains("key")) s += " " + a["key"].get<std::string>();
            if (a.contains("keys"))
                for (const Json& k : a["keys"]) s += " " + k.get<std::string>();
            if (a.contains("button")) s += " " + a["button"].get<std::string>();
            out.push_back(s);
        }
        return out;
    }
};

}  // namespace

TEST_F(WinHookListenerTest, HookEventsBecomeRawEventsAndActions) {
    std::atomic<int> hotkeys{0};
    InputMonitor m([] { return 5L; });
    m.set_explain_hotkey_callback([&] { ++hotkeys; });
    m.start_monitoring(1000.0);
    ASSERT_EQ(m.start_error(), "");
    EXPECT_EQ(win_api::standin_live_hooks(), 2);

    mouse(win_api::WM_LBUTTONDOWN, 960, 540);
    mouse(win_api::WM_LBUTTONUP, 960, 540);
    mouse(win_api::WM_MOUSEMOVE, 192, 108);
    mouse(win_api::WM_MOUSEWHEEL, 192, 108, -240);  // two notches down
    for (int i = 0; i < 3; ++i) mouse(win_api::WM_MOUSEWHEEL, 192, 108, 40);  // a fine wheel: one notch up
    mouse(win_api::WM_MOUSEHWHEEL, 192, 108, 120);
    mouse(win_api::WM_XBUTTONDOWN, 0, 0, 1);
    mouse(win_api::WM_XBUTTONUP, 0, 0, 1);
    tap('A');
    tap(0x20);                   // space
    key(0xA2, true);             // left control
    tap('C');                    // a control character
    key(0xA2, false);
    key(0xA0, true);             // left shift
    tap('H');
    key(0xA0, false);
    tap(0x0D);                   // enter
    tap(0x74);                   // f5
    key(0xA2, true, 0x21D);      // AltGr's made-up left control: no key of the user
    key(0xA2, false, 0x21D);
    key(0xA4, true);             // left alt
    tap('I');
    key(0xA4, false);
    tap(0xBA);                   // a key with no character in this layout
    RawEventLog log = m.stop_monitoring();
    EXPECT_EQ(win_api::standin_live_hooks(), 0);
    EXPECT_EQ(hotkeys.load(), 1);

    std::vector<std::string> raw;
    for (const RawEvent& e : log.events) {
        const Json j = log.to_json(e);
        std::string s = j["type"];
        if (j.contains("key")) s += " " + j["key"].get<std::string>();
        if (j.contains("button")) s += " " + j["button"].get<std::string>() + (j["pressed"] ? " down" : " up");
        if (j["type"] == "mouse_scroll") s += " " + j["dx"].dump() + "," + j["dy"].dump();
        if (j["type"] != "key_release") raw.push_back(s);
    }
    EXPECT_EQ(raw, (std::vector<std::string>{
                       "mouse_click Button.left down", "mouse_click Button.left up", "mouse_move",
                       "mouse_scroll 0,-2", "mouse_scroll 0,1", "mouse_scroll 1,0", "mouse_click Button.x1 down",
                       "mouse_click Button.x1 up", "key_press a", "key_press Key.space", "key_press Key.ctrl_l",
                       "key_press c", "key_press Key.shift", "key_press H", "key_press Key.enter", "key_press Key.f5",
                       "key_press Key.alt_l", "key_press i", "key_press <186>"}));
    const Json first = log.to_json(log.events[0]);
    EXPECT_EQ(first["x"], 0.5);
    EXPECT_EQ(first["y"], 0.5);
    EXPECT_EQ(first["frame"], 5);

    const Json actions = InputDigest::digest(log, std::nullopt, 1920, 1080, 1000.0);
    EXPECT_EQ(summary(actions), (std::vector<std::string>{"click Button.left", "scroll", "click Button.x1", "type a ",
                                                          "hotkey Ctrl C", "hotkey Shift H", "key Enter", "key F5",
                                                          "hotkey Alt I", "key <186>"}));
}

TEST_F(WinHookListenerTest, CapsLockAndShiftGiveTheLetterCase) {
    InputMonitor m([] { return 0L; });
    m.start_monitoring();
    win_api::standin_set_key_toggled(0x14, true);
    tap('Q');
    key(0xA1, true);  // right shift cancels caps lock for letters
    tap('Q');
    key(0xA1, false);
    RawEventLog log = m.stop_monitoring();
    std::vector<std::string> keys;
    for (const RawEvent& e : log.events)
        if (e.type == RawType::key_press) keys.push_back(log.to_json(e)["key"]);
    EXPECT_EQ(keys, (std::vector<std::string>{"Q", "Key.shift_r", "q"}));
}

TEST_F(WinHookListenerTest, RefusedHookIsReportedAndCaptureGoesOn) {
    auto& h = input_listener_hooks();
    h.make_keyboard_listener = [](KeyHandlers k) {
        win_api::standin_refuse_hooks(true);
        return make_win_keyboard_listener(std::move(k));
    };
    InputMonitor m([] { return 0L; });
    testing::internal::CaptureStdout();
    m.start_monitoring();
    testing::internal::GetCapturedStdout();
    win_api::standin_refuse_hooks(false);
    EXPECT_NE(m.start_error().find("keyboard listener: input capture: low-level keyboard hook: the system refused"),
              std::string::npos)
        << m.start_error();
    mouse(win_api::WM_LBUTTONDOWN, 1, 1);
    EXPECT_EQ(m.stop_monitoring().events.size(), 1u);
    EXPECT_EQ(win_api::standin_live_hooks(), 0);
}

TEST_F(WinHookListenerTest, StartAndStopTwentyTimesLeavesNoHookOrThread) {
    InputMonitor m([] { return 0L; });
    for (int i = 0; i < 20; ++i) {
        m.start_monitoring();
        if (i % 2) tap('A');
        m.stop_monitoring();
        ASSERT_EQ(win_api::standin_live_hooks(), 0) << "round " << i;
    }
}
