// The input carrier's pointer and keys over the real user32 under a real
// window of this program, and low-level hooks seeing what was injected.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "app/platform/win/win_api.h"
#include "app/platform/win/win_hotkey.h"
#include "app/platform/win/win_input_core.h"
#include "app/platform/win/win_input_hook.h"
#include "win_fixtures.h"

namespace zephra::platform::win {
namespace {

using wintest::ProbeOptions;
using wintest::ProbeWindow;
using wintest::wait_until;

// What a keyboard hook saw: "down 17 injected", "up 65 injected".
class KeyLog {
public:
    win_api::LowLevelProc proc() {
        return [this](std::uint32_t message, const void* info) {
            const auto& k = *static_cast<const win_api::KBDLLHOOKSTRUCT*>(info);
            const bool up = message == 0x0101 || message == 0x0105;
            std::lock_guard lock(mutex_);
            lines_.push_back(std::string(up ? "up " : "down ") + std::to_string(k.vkCode) +
                             ((k.flags & 0x10) ? " injected" : ""));
            return false;
        };
    }
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    bool wait_for_count(std::size_t n) {
        return wait_until([&] { return lines().size() >= n; });
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

TEST(CarrierPointer, AClickLandsAtTheClientPointOfTheWindowUnderIt) {
    ProbeWindow probe(ProbeOptions{.x = 220, .y = 140, .width = 300, .height = 200});
    ASSERT_TRUE(probe.hwnd());
    struct Case {
        int cx, cy;
        const char* button;
        const char* down;
        const char* up;
    };
    for (const Case& c : {Case{37, 21, "left", "WM_LBUTTONDOWN", "WM_LBUTTONUP"},
                          Case{250, 170, "right", "WM_RBUTTONDOWN", "WM_RBUTTONUP"},
                          Case{5, 190, "primary", "WM_LBUTTONDOWN", "WM_LBUTTONUP"}}) {
        ASSERT_TRUE(probe.settle_pointer(c.cx, c.cy, input_core::move_to))
            << "the window did not keep the pointer at " << c.cx << "," << c.cy << ": "
            << ::testing::PrintToString(probe.events());
        input_core::button(c.button, true);
        input_core::button(c.button, false);
        const std::string at = " " + std::to_string(c.cx) + " " + std::to_string(c.cy);
        EXPECT_TRUE(probe.wait_for_event(c.down + at))
            << c.button << " at" << at << ": " << ::testing::PrintToString(probe.events());
        EXPECT_TRUE(probe.wait_for_event(c.up + at))
            << c.button << " at" << at << ": " << ::testing::PrintToString(probe.events());
    }
    EXPECT_THROW(input_core::button("fourth", true), std::invalid_argument);
}

TEST(CarrierPointer, TheOperatorsCursorAndButtonEventsClickWhereTheCursorWasPut) {
    // The GUI agent's click: SetCursorPos, then button events without movement.
    ProbeWindow probe(ProbeOptions{.x = 400, .y = 300, .width = 200, .height = 120});
    ASSERT_TRUE(probe.hwnd());
    // The button events go where the system has the cursor.
    ASSERT_TRUE(probe.settle_pointer(61, 44, [](int x, int y) { ASSERT_NE(win_api::set_cursor_pos(x, y), 0); }))
        << ::testing::PrintToString(probe.events());
    win_api::mouse_event(MOUSEEVENTF_LEFTDOWN, 0, 0, 0, 0);
    win_api::mouse_event(MOUSEEVENTF_LEFTUP, 0, 0, 0, 0);
    EXPECT_TRUE(probe.wait_for_event("WM_LBUTTONDOWN 61 44"));
    EXPECT_TRUE(probe.wait_for_event("WM_LBUTTONUP 61 44"));
}

TEST(CarrierKeys, AChordIsSeenInOrderByALowLevelHookAndReachesTheFocusedWindow) {
    ProbeWindow probe;
    ASSERT_TRUE(probe.hwnd());
    if (!probe.activate()) GTEST_SKIP() << "this system gave the probe window no keyboard focus";
    KeyLog log;
    LowLevelHookThread hook(WH_KEYBOARD_LL, log.proc());
    std::string error;
    ASSERT_TRUE(hook.start(&error)) << error;
    for (const char* k : {"ctrl", "shift", "f5"}) input_core::key(k, true);
    for (const char* k : {"f5", "shift", "ctrl"}) input_core::key(k, false);
    ASSERT_TRUE(log.wait_for_count(6));
    hook.stop();
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"down 17 injected", "down 16 injected", "down 116 injected",
                                                     "up 116 injected", "up 16 injected", "up 17 injected"}));
    EXPECT_TRUE(probe.wait_for_event("WM_KEYDOWN 116"));
    EXPECT_TRUE(probe.wait_for_event("WM_KEYUP 116"));
}

TEST(CarrierKeys, AFailedChordKeyPressesNothingAndTheHeldKeysAreReleased) {
    KeyLog log;
    LowLevelHookThread hook(WH_KEYBOARD_LL, log.proc());
    std::string error;
    ASSERT_TRUE(hook.start(&error)) << error;
    // A chord whose second key is unknown: the first is released again,
    // in reverse order, as the automation layer does after a failure.
    std::vector<std::string> held;
    for (const char* k : {"alt", "nosuchkey"}) {
        try {
            input_core::key(k, true);
            held.push_back(k);
        } catch (const std::invalid_argument&) {
            for (auto it = held.rbegin(); it != held.rend(); ++it) input_core::key(*it, false);
            break;
        }
    }
    ASSERT_TRUE(log.wait_for_count(2));
    hook.stop();
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"down 18 injected", "up 18 injected"}));
    // The hook sees the release before the system's key state takes it:
    // wait for the state, bounded.
    EXPECT_TRUE(wait_until([] { return (win_api::get_async_key_state(0x12) & 0x8000) == 0; }))
        << "alt is still held";
}

TEST(CarrierKeys, TextIsTypedAsUnicodeCharacters) {
    ProbeWindow probe;
    ASSERT_TRUE(probe.hwnd());
    if (!probe.activate()) GTEST_SKIP() << "this system gave the probe window no keyboard focus";
    ASSERT_TRUE(input_core::type_text("h\xC3\xA9"));
    EXPECT_TRUE(probe.wait_for_event("WM_CHAR 104"));
    EXPECT_TRUE(probe.wait_for_event("WM_CHAR 233"));
}

TEST(Hotkey, AChordFiresOnceAndItsKeyIsSwallowedWithTheRelease) {
    ProbeWindow probe;
    ASSERT_TRUE(probe.hwnd());
    if (!probe.activate()) GTEST_SKIP() << "this system gave the probe window no keyboard focus";
    std::atomic<int> fired{0};
    const int handle = add_hotkey("ctrl+shift+f7", [&] { ++fired; }, true);
    for (const char* k : {"ctrl", "shift", "f7"}) input_core::key(k, true);
    for (const char* k : {"f7", "shift", "ctrl"}) input_core::key(k, false);
    // A key after the chord shows that everything before it was delivered.
    input_core::key("f8", true);
    input_core::key("f8", false);
    EXPECT_TRUE(probe.wait_for_event("WM_KEYUP 119"));
    remove_hotkey(handle);
    EXPECT_EQ(fired.load(), 1);
    const auto events = probe.events();
    EXPECT_EQ(std::count(events.begin(), events.end(), "WM_KEYDOWN 118"), 0) << "the chord key reached the window";
    EXPECT_EQ(std::count(events.begin(), events.end(), "WM_KEYUP 118"), 0) << "the chord key's release reached the window";
    EXPECT_EQ(std::count(events.begin(), events.end(), "WM_KEYDOWN 17"), 1);
}

TEST(Hooks, AMouseHookSeesTheInjectedClickAtItsScreenPoint) {
    std::mutex mutex;
    std::vector<std::string> seen;
    LowLevelHookThread hook(WH_MOUSE_LL, [&](std::uint32_t message, const void* info) {
        const auto& m = *static_cast<const win_api::MSLLHOOKSTRUCT*>(info);
        if (message == WM_LBUTTONDOWN || message == WM_LBUTTONUP) {
            std::lock_guard lock(mutex);
            seen.push_back(std::to_string(message) + " " + std::to_string(m.pt.x) + " " + std::to_string(m.pt.y));
        }
        return false;
    });
    std::string error;
    ASSERT_TRUE(hook.start(&error)) << error;
    input_core::move_to(333, 222);
    ASSERT_TRUE(wait_until([] { return input_core::cursor() == std::make_pair(333, 222); }));
    input_core::button("left", true);
    input_core::button("left", false);
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard lock(mutex);
        return seen.size() >= 2;
    }));
    hook.stop();
    EXPECT_EQ(seen, (std::vector<std::string>{"513 333 222", "514 333 222"}));
}

}  // namespace
}  // namespace zephra::platform::win
