// Global chords over the low-level keyboard hook stand-in.
#include "app/platform/win/win_api.h"
#include "app/platform/win/win_hotkey.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

using namespace zephra::platform;

namespace {

class WinHotkeyTest : public ::testing::Test {
protected:
    void SetUp() override {
        win_api::standin_hooks_reset();
        win_api::standin_sent_inputs();
    }
    void TearDown() override { win_api::standin_hooks_reset(); }

    static void key(std::uint32_t vk, bool down) {
        const bool alt = (win_api::get_async_key_state(0x12) & 0x8000) || vk == 0xA4;
        win_api::KBDLLHOOKSTRUCT k{vk, 0, down ? 0u : win_api::LLKHF_UP, 0, 0};
        win_api::standin_feed_key(down ? (alt ? win_api::WM_SYSKEYDOWN : win_api::WM_KEYDOWN)
                                       : (alt ? win_api::WM_SYSKEYUP : win_api::WM_KEYUP),
                                  k);
    }
};

}  // namespace

TEST_F(WinHotkeyTest, AltIFiresOnceAndIsSwallowedWithItsRelease) {
    std::atomic<int> fired{0};
    const int h = win::add_hotkey("alt+i", [&] { ++fired; }, true);
    EXPECT_EQ(win_api::standin_live_hooks(), 1);
    key(0xA4, true);
    key('I', true);
    key('I', true);  // auto-repeat: the chord again, swallowed again
    key('I', false);
    key(0xA4, false);
    key('I', true);  // no Alt: an ordinary key
    key('I', false);
    EXPECT_EQ(fired.load(), 2);
    EXPECT_EQ(win_api::standin_hook_log(),
              (std::vector<std::string>{"pass 260 164", "swallow 260 73", "swallow 260 73", "swallow 261 73",
                                        "pass 261 164", "pass 256 73", "pass 257 73"}));
    // A masking key tap per swallowed press keeps the Alt release from opening a menu.
    const auto sent = win_api::standin_sent_inputs();
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0].input.u.ki.wVk, 0xE8);
    EXPECT_EQ(sent[1].input.u.ki.dwFlags, win_api::KEYEVENTF_KEYUP);
    win::remove_hotkey(h);
    EXPECT_EQ(win_api::standin_live_hooks(), 0);
}

TEST_F(WinHotkeyTest, ModifiersMustMatchExactly) {
    std::atomic<int> fired{0};
    const int h = win::add_hotkey("Alt + I", [&] { ++fired; }, false);
    key(0xA2, true);  // control as well: another chord
    key(0xA4, true);
    key('I', true);
    key('I', false);
    key(0xA4, false);
    key(0xA2, false);
    EXPECT_EQ(fired.load(), 0);
    key(0xA4, true);
    key('I', true);  // not swallowed when not asked to
    key('I', false);
    key(0xA4, false);
    EXPECT_EQ(fired.load(), 1);
    const auto log = win_api::standin_hook_log();
    EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const std::string& l) { return l.rfind("swallow", 0) == 0; }),
              0);
    win::remove_hotkey(h);
}

TEST_F(WinHotkeyTest, TwoChordsShareOneHookUntilTheLastIsRemoved) {
    std::atomic<int> a{0}, b{0};
    const int ha = win::add_hotkey("alt+i", [&] { ++a; }, true);
    const int hb = win::add_hotkey("ctrl+shift+f5", [&] { ++b; }, false);
    EXPECT_EQ(win_api::standin_live_hooks(), 1);
    key(0xA2, true);
    key(0xA0, true);
    key(0x74, true);
    key(0x74, false);
    key(0xA0, false);
    key(0xA2, false);
    EXPECT_EQ(b.load(), 1);
    win::remove_hotkey(ha);
    EXPECT_EQ(win_api::standin_live_hooks(), 1);
    win::remove_hotkey(hb);
    EXPECT_EQ(win_api::standin_live_hooks(), 0);
    EXPECT_EQ(a.load(), 0);
}

TEST_F(WinHotkeyTest, UnreadableChordsAndARefusedHookThrow) {
    for (const char* chord : {"alt+", "alt+foo", "alt+i+j", "", "ctrl+shift"})
        EXPECT_THROW(win::add_hotkey(chord, [] {}, true), std::runtime_error) << chord;
    EXPECT_EQ(win_api::standin_live_hooks(), 0);
    win_api::standin_refuse_hooks(true);
    try {
        win::add_hotkey("alt+i", [] {}, true);
        FAIL() << "a refused hook must throw";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("refused"), std::string::npos) << e.what();
    }
    win_api::standin_refuse_hooks(false);
    EXPECT_EQ(win_api::standin_live_hooks(), 0);
}
