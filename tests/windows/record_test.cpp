// The recorder's Windows input listeners over real low-level hooks: clicks
// at their screen points and keys by name or by the character the layout
// makes.
#include <gtest/gtest.h>

#include <mutex>

#include "app/platform/win/win_input_core.h"
#include "app/screen_record/capture/win_hook_listener.h"
#include "win_fixtures.h"

namespace zephra::screen_record {
namespace {

using wintest::wait_until;
namespace input_core = platform::win::input_core;

struct Log {
    std::mutex mutex;
    std::vector<std::string> lines;
    void add(std::string line) {
        std::lock_guard lock(mutex);
        lines.push_back(std::move(line));
    }
    std::vector<std::string> get() {
        std::lock_guard lock(mutex);
        return lines;
    }
};

TEST(RecorderListeners, ClicksArriveAtTheirScreenPoints) {
    Log log;
    MouseHandlers h;
    h.on_click = [&](double x, double y, const std::string& button, bool pressed) {
        log.add(button + " " + std::to_string(int(x)) + " " + std::to_string(int(y)) + (pressed ? " down" : " up"));
    };
    auto listener = make_win_mouse_listener(h);
    listener->start();
    EXPECT_TRUE(listener->is_alive());
    input_core::move_to(444, 333);
    ASSERT_TRUE(wait_until([] { return input_core::cursor() == std::make_pair(444, 333); }));
    input_core::button("right", true);
    input_core::button("right", false);
    ASSERT_TRUE(wait_until([&] { return log.get().size() >= 2; }));
    listener->stop();
    EXPECT_FALSE(listener->is_alive());
    EXPECT_EQ(log.get(), (std::vector<std::string>{"Button.right 444 333 down", "Button.right 444 333 up"}));
}

TEST(RecorderListeners, KeysArriveByNameOrAsTheirCharacter) {
    Log log;
    KeyHandlers h;
    auto text = [](const KeyValue& k) { return k.is_special() ? "Key." + k.special : k.chr.value_or("?"); };
    h.on_press = [&](const KeyValue& k) { log.add("press " + text(k)); };
    h.on_release = [&](const KeyValue& k) { log.add("release " + text(k)); };
    auto listener = make_win_keyboard_listener(h);
    listener->start();
    input_core::key("f5", true);
    input_core::key("f5", false);
    input_core::key("q", true);
    input_core::key("q", false);
    ASSERT_TRUE(wait_until([&] { return log.get().size() >= 4; }));
    listener->stop();
    EXPECT_EQ(log.get(), (std::vector<std::string>{"press Key.f5", "release Key.f5", "press q", "release q"}));
}

}  // namespace
}  // namespace zephra::screen_record
