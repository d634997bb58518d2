// The macOS input carrier against the recording Quartz stand-ins: the
// events made and posted (types, buttons, click states, flags, characters,
// wheel lines), the displays and pointer, and region grabs.
#include <gtest/gtest.h>

#include "app/platform/mac/mac_api.h"
#include "app/platform/mac/mac_quartz_input.h"

namespace zephra::platform::mac {
namespace {

using namespace mac_api;
using V = std::vector<std::string>;

class QuartzCarrierTest : public ::testing::Test {
protected:
    void SetUp() override {
        standin_quartz_reset();
        standin_quartz_screen({500, 400}, {MacRect{0, 0, 1440, 900}});
    }
    // The calls since the last look, without the posts and releases that
    // follow every event (checked once, separately).
    V events() {
        V out;
        for (auto& c : standin_quartz_calls())
            if (c != "post 0" && c != "release") out.push_back(c);
        standin_quartz_reset();
        return out;
    }
};

TEST_F(QuartzCarrierTest, EveryEventIsPostedAtTheHidTapAndReleased) {
    QuartzInputCarrier input;
    input.key("a", true);
    input.move_to(3, 4);
    EXPECT_EQ(standin_quartz_calls(), (V{"down 0", "post 0", "release", "mouse 5 3 4 0", "post 0", "release"}));
    standin_quartz_reset("no Quartz here");
    EXPECT_THROW(QuartzInputCarrier{}, std::runtime_error);
}

TEST_F(QuartzCarrierTest, KeysCarryTheFlagsOfTheModifiersHeld) {
    QuartzInputCarrier input;
    struct Case {
        std::string name;
        std::string down;
    };
    const Case cases[] = {{"enter", "down 36"},     {"Esc", "down 53"},       {"a", "down 0"},
                          {"Z", "down 6"},          {"7", "down 26"},         {",", "down 43"},
                          {"space", "down 49"},     {"pagedown", "down 121"}, {"delete", "down 117"},
                          {"backspace", "down 51"}, {"up", "down 126"},       {"f5", "down 96"},
                          {"f12", "down 111"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(input.key_known(c.name));
        input.key(c.name, true);
        input.key(c.name, false);
        EXPECT_EQ(events(), (V{c.down, "up" + c.down.substr(4)}));
    }
    for (const char* unknown : {"f21", "hyper", "\u00E9", "ab"}) {
        EXPECT_FALSE(input.key_known(unknown));
        EXPECT_THROW(input.key(unknown, true), std::invalid_argument);
    }
    EXPECT_TRUE(events().empty());
    // Command+Shift+T: each event carries the modifiers down at that moment.
    for (const char* k : {"command", "shift", "t"}) input.key(k, true);
    for (const char* k : {"t", "shift", "command"}) input.key(k, false);
    EXPECT_EQ(events(), (V{"down 55", "flags 1048576", "down 56", "flags 1179648", "down 17", "flags 1179648", "up 17",
                           "flags 1179648", "up 56", "flags 1048576", "up 55"}));
    // "ctrl" and "alt" are Control and Option.
    input.key("ctrl", true);
    input.key("alt", true);
    input.key("alt", false);
    input.key("ctrl", false);
    EXPECT_EQ(events(), (V{"down 59", "flags 262144", "down 58", "flags 786432", "up 58", "flags 262144", "up 59"}));
}

TEST_F(QuartzCarrierTest, ButtonsCountClicksAtOnePointAndMovesWithAButtonHeldAreDrags) {
    QuartzInputCarrier input;
    input.move_to(10, 20);
    for (int i = 0; i < 2; ++i) {
        input.button("left", true);
        input.button("left", false);
    }
    EXPECT_EQ(events(), (V{"mouse 5 10 20 0", "mouse 1 10 20 0", "field 1 1", "mouse 2 10 20 0", "field 1 1",
                           "mouse 1 10 20 0", "field 1 2", "mouse 2 10 20 0", "field 1 2"}));
    // Elsewhere, or another button, starts again at one; a held button drags.
    input.move_to(30, 40);
    input.button("right", true);
    input.move_to(35, 45);
    input.button("right", false);
    input.button("middle", true);
    input.move_to(36, 46);
    input.button("middle", false);
    EXPECT_EQ(events(),
              (V{"mouse 5 30 40 0", "mouse 3 30 40 1", "field 1 1", "mouse 7 35 45 1", "mouse 4 35 45 1", "field 1 1",
                 "mouse 25 35 45 2", "field 1 1", "mouse 27 36 46 2", "mouse 26 36 46 2", "field 1 1"}));
    EXPECT_EQ(input.pointer(), QPoint(36, 46));
    EXPECT_THROW(input.button("x1", true), std::invalid_argument);
}

TEST_F(QuartzCarrierTest, WheelTypingDisplaysAndGrabs) {
    QuartzInputCarrier input;
    input.wheel(3, 0);
    input.wheel(-1, 2);
    input.wheel(0, 0);
    EXPECT_EQ(events(), (V{"scroll 3 0", "scroll -1 -2"}));

    EXPECT_TRUE(input.type_text("h\u00E9\n\U0001F600"));
    EXPECT_EQ(events(),
              (V{"down 0", "unicode 104", "up 0", "unicode 104", "down 0", "unicode 233", "up 0", "unicode 233",
                 "down 36", "up 36", "down 0", "unicode 55357,56832", "up 0", "unicode 55357,56832"}));
    standin_quartz_reset({}, 3);  // the third event cannot be made
    EXPECT_FALSE(input.type_text("abc"));

    standin_quartz_screen({1, 1}, {MacRect{0, 0, 1512, 982}, MacRect{1512, -200, 1920, 1080}});
    EXPECT_EQ(input.primary_monitor(), QRect(0, 0, 1512, 982));
    const auto g = input.layout_generation();
    EXPECT_EQ(input.layout_generation(), g);
    standin_quartz_screen({1, 1}, {MacRect{0, 0, 1512, 982}});
    EXPECT_EQ(input.layout_generation(), g + 1);
    standin_quartz_reset();
    const QImage img = input.grab(QRect(300, 2, 3, 2));
    ASSERT_EQ(img.size(), QSize(3, 2));
    EXPECT_EQ(img.pixel(2, 1), qRgb(0x80, 3, 302 & 0xFF));
    EXPECT_EQ(events(), (V{"copy 300 2 3 2"}));
    standin_quartz_screen({1, 1}, {MacRect{0, 0, 1512, 982}}, true);
    EXPECT_THROW(input.grab(QRect(0, 0, 4, 4)), std::runtime_error);
}

}  // namespace
}  // namespace zephra::platform::mac
