// The Windows input carrier against the recording user32 stand-ins: the
// records SendInput is handed (kind, flags, keys, wheel data, size), the
// cursor, the screen's size and layout, and region grabs.
#include <gtest/gtest.h>

#include "app/platform/win/win_api.h"
#include "app/platform/win/win_send_input.h"

namespace zephra::platform::win {
namespace {

using namespace win_api;

// One text per record: "key 13 down", "key 46 up ext", "unicode 233 down",
// "mouse 2 0", "mouse 2048 240".
std::vector<std::string> sent() {
    std::vector<std::string> out;
    for (const auto& s : standin_sent_inputs()) {
        EXPECT_EQ(s.size, static_cast<int>(sizeof(INPUT)));
        if (s.input.type == INPUT_MOUSE) {
            out.push_back("mouse " + std::to_string(s.input.u.mi.dwFlags) + " " +
                          std::to_string(static_cast<std::int32_t>(s.input.u.mi.mouseData)));
            continue;
        }
        const auto& k = s.input.u.ki;
        const bool up = k.dwFlags & KEYEVENTF_KEYUP;
        if (k.dwFlags & KEYEVENTF_UNICODE) {
            EXPECT_EQ(k.wVk, 0);
            out.push_back("unicode " + std::to_string(k.wScan) + (up ? " up" : " down"));
        } else {
            out.push_back("key " + std::to_string(k.wVk) + (up ? " up" : " down") +
                          ((k.dwFlags & KEYEVENTF_EXTENDEDKEY) ? " ext" : ""));
        }
    }
    standin_set_monitors({});  // forgets what was sent
    return out;
}

class SendInputCarrierTest : public ::testing::Test {
protected:
    void SetUp() override {
        standin_windows_reset();
        standin_set_monitors({});
    }
    SendInputCarrier input;
};

TEST_F(SendInputCarrierTest, KeyNamesBecomeVirtualKeysWithTheExtendedFlagWhereNeeded) {
    struct Case {
        std::string name;
        std::string down;
    };
    const Case cases[] = {
        {"enter", "key 13 down"},   {"Esc", "key 27 down"},        {"ctrl", "key 17 down"},
        {"shift", "key 16 down"},   {"alt", "key 18 down"},        {"altright", "key 165 down ext"},
        {"win", "key 91 down ext"}, {"delete", "key 46 down ext"}, {"pagedown", "key 34 down ext"},
        {"up", "key 38 down ext"},  {"f5", "key 116 down"},        {"F24", "key 135 down"},
        {"a", "key 65 down"},       {"A", "key 65 down"},          {"7", "key 55 down"},
        {",", "key 188 down"},      {"space", "key 32 down"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(input.key_known(c.name));
        input.key(c.name, true);
        input.key(c.name, false);
        std::string up = c.down;
        up.replace(up.find(" down"), 5, " up");
        EXPECT_EQ(sent(), (std::vector<std::string>{c.down, up}));
    }
    for (const char* unknown : {"f25", "f0", "hyper", "\u00E9", "ab"}) {
        SCOPED_TRACE(unknown);
        EXPECT_FALSE(input.key_known(unknown));
        EXPECT_THROW(input.key(unknown, true), std::invalid_argument);
        EXPECT_TRUE(sent().empty());
    }
}

TEST_F(SendInputCarrierTest, ButtonsWheelAndCursor) {
    input.move_to(-1280, 300);
    EXPECT_EQ(input.pointer(), QPoint(-1280, 300));
    EXPECT_EQ(standin_window_calls(), std::vector<std::string>{"SetCursorPos -1280 300"});
    for (const char* b : {"left", "primary", "middle", "right", "secondary"}) {
        input.button(b, true);
        input.button(b, false);
    }
    EXPECT_EQ(sent(), (std::vector<std::string>{"mouse 2 0", "mouse 4 0", "mouse 2 0", "mouse 4 0", "mouse 32 0",
                                                "mouse 64 0", "mouse 8 0", "mouse 16 0", "mouse 8 0", "mouse 16 0"}));
    EXPECT_THROW(input.button("x1", true), std::invalid_argument);
    input.wheel(2, 0);
    input.wheel(-1, 3);
    input.wheel(0, 0);
    EXPECT_EQ(sent(), (std::vector<std::string>{"mouse 2048 240", "mouse 2048 -120", "mouse 4096 360"}));
}

TEST_F(SendInputCarrierTest, TextIsTypedAsUnicodeKeysWithEnterForALineFeed) {
    EXPECT_TRUE(input.type_text("h\u00E9\n\U0001F600"));
    EXPECT_EQ(sent(), (std::vector<std::string>{"unicode 104 down", "unicode 104 up", "unicode 233 down",
                                                "unicode 233 up", "key 13 down", "key 13 up", "unicode 55357 down",
                                                "unicode 56832 down", "unicode 55357 up", "unicode 56832 up"}));
    EXPECT_TRUE(input.type_text(""));
    EXPECT_TRUE(sent().empty());
}

TEST_F(SendInputCarrierTest, ScreenLayoutAndGrabs) {
    standin_set_screen(2560, 1440);
    EXPECT_EQ(input.primary_monitor(), QRect(0, 0, 2560, 1440));
    standin_set_monitors({{0, 0, 2560, 1440}});
    const auto g = input.layout_generation();
    EXPECT_EQ(input.layout_generation(), g);
    standin_set_monitors({{0, 0, 2560, 1440}, {2560, 0, 4480, 1080}});
    EXPECT_EQ(input.layout_generation(), g + 1);

    const QImage img = input.grab(QRect(300, 2, 3, 2));
    ASSERT_EQ(img.size(), QSize(3, 2));
    EXPECT_EQ(img.format(), QImage::Format_RGB32);
    EXPECT_EQ(img.pixel(0, 0), qRgb(0x80, 2, 300 & 0xFF));
    EXPECT_EQ(img.pixel(2, 1), qRgb(0x80, 3, 302 & 0xFF));
    EXPECT_EQ(standin_window_calls(), std::vector<std::string>{"BitBlt 300 2 3 2"});
    standin_set_screen(2560, 1440, true);
    EXPECT_THROW(input.grab(QRect(0, 0, 4, 4)), std::runtime_error);
    EXPECT_THROW(input.grab(QRect(0, 0, 0, 4)), std::runtime_error);
}

}  // namespace
}  // namespace zephra::platform::win
