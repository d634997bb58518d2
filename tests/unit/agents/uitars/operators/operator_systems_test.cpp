// The operator's Windows and macOS paths on this system: the module set up
// as on another system, with the user32/shcore calls going to the recording
// stand-ins and every pause written into the same record.
#include "app/agents/uitars/operators/overlay.h"
#include "app/agents/uitars/operators/pointer_driver.h"
#include "app/platform/clipboard_paste.h"
#include "app/platform/mac/mac_api.h"
#include "app/platform/win/win_api.h"
#include "support/recording_pointer_lib.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>

namespace zephra::agents::uitars {
namespace {

using platform::System;
using test::RecordingLib;
namespace win = platform::win_api;

std::string pause_text(double s) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "sleep %.2f", s);
    return buf;
}

// An operator on a recording layer whose record holds, in order, the
// stand-in's system calls and the operator's pauses.
class SystemPathsTest : public ::testing::Test {
protected:
    void TearDown() override {
        set_operator_system_for_tests(std::nullopt);
        set_text_paster(nullptr);
        platform::clipboard_paste::reset_paste_hooks();
    }

    std::unique_ptr<PointerDriverOperator> make(System system) {
        set_operator_system_for_tests(system);
        win::standin_windows_reset();
        auto op = std::make_unique<PointerDriverOperator>(false, 500, lib);
        lib->on_sleep = [this](double s) {
            drain();
            record.push_back(pause_text(s));
        };
        return op;
    }

    void drain() {
        for (auto& c : win::standin_window_calls()) record.push_back(std::move(c));
    }

    std::vector<std::string> take() {
        drain();
        return std::exchange(record, {});
    }

    std::shared_ptr<RecordingLib> lib = std::make_shared<RecordingLib>();
    std::vector<std::string> record;
};

std::vector<std::string> win32_click(const std::string& at, unsigned press, unsigned release, int clicks) {
    std::vector<std::string> out = {"SetCursorPos " + at, "sleep 0.05"};
    for (int i = 0; i < clicks; ++i) {
        out.push_back("mouse_event " + std::to_string(press) + " 0 0 0 0");
        out.push_back("sleep 0.06");
        out.push_back("mouse_event " + std::to_string(release) + " 0 0 0 0");
        if (i < clicks - 1) out.push_back("sleep 0.08");
    }
    return out;
}

TEST_F(SystemPathsTest, WindowsClicksDriveTheCursorAndButtonEventsWithTheirPauses) {
    auto op = make(System::Windows);
    take();
    struct Case {
        double x, y;
        std::string button;
        int clicks;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {10, 20, "left", 1, win32_click("10 20", 0x2, 0x4, 1)},
        {10, 20, "right", 1, win32_click("10 20", 0x8, 0x10, 1)},
        {10, 20, "middle", 1, win32_click("10 20", 0x20, 0x40, 1)},
        {10, 20, "x1", 1, win32_click("10 20", 0x2, 0x4, 1)},
        {10, 20, "Right", 1, win32_click("10 20", 0x2, 0x4, 1)},
        {10, 20, "left", 2, win32_click("10 20", 0x2, 0x4, 2)},
        {10, 20, "left", 3, win32_click("10 20", 0x2, 0x4, 3)},
        {10, 20, "left", 0, {"SetCursorPos 10 20", "sleep 0.05"}},
        {10.9, 20.5, "left", 1, win32_click("10 20", 0x2, 0x4, 1)},
        {-3.7, 1919.99, "left", 1, win32_click("-3 1919", 0x2, 0x4, 1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y) + " " + c.button + " x" +
                     std::to_string(c.clicks));
        op->_robust_click(c.x, c.y, c.button, c.clicks);
        EXPECT_EQ(take(), c.expected);
    }
    // The input layer is not involved on this path.
    EXPECT_TRUE(lib->calls.empty());
}

TEST_F(SystemPathsTest, WindowsActionsClickThroughUser32AndOtherSystemsThroughTheLayer) {
    GuiAction a;
    a.action_type = "right_single";
    a.start_coords = ScreenPoint{7, 8};
    auto op = make(System::Windows);
    take();
    op->execute(a);
    EXPECT_EQ(take(), win32_click("7 8", 0x8, 0x10, 1));
    a.action_type = "left_double";
    op->execute(a);
    EXPECT_EQ(take(), win32_click("7 8", 0x2, 0x4, 2));
    EXPECT_TRUE(lib->calls.empty());

    for (System other : {System::MacOS, System::Linux}) {
        auto op2 = make(other);
        take();
        op2->execute(a);
        EXPECT_TRUE(win::standin_window_calls().empty());
        EXPECT_EQ(lib->calls, (std::vector<std::string>{"move 7,8", "down left", "up left", "down left", "up left"}));
        lib->calls.clear();
        record.clear();
    }
}

TEST_F(SystemPathsTest, CoordinatesThatAreNoNumbersAreRefusedBeforeAnyEvent) {
    for (System system : {System::Windows, System::Linux}) {
        auto op = make(system);
        take();
        for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(), 1e12}) {
            EXPECT_THROW(op->_robust_click(bad, 5), std::invalid_argument);
            EXPECT_THROW(op->_robust_click(5, -bad), std::invalid_argument);
        }
        EXPECT_TRUE(take().empty());
        EXPECT_TRUE(lib->calls.empty());
    }
}

TEST_F(SystemPathsTest, AButtonLeftDownOnWindowsIsReleasedWhenTheRunEnds) {
    auto op = make(System::Windows);
    take();
    // The press goes through, then the button events become unreachable.
    lib->on_sleep = [](double s) {
        if (s == 0.06) win::standin_make_unreachable("mouse_event");
    };
    EXPECT_THROW(op->_robust_click(1, 2, "right", 1), win::CallUnavailable);
    lib->on_sleep = nullptr;
    win::standin_windows_reset();
    op->release_held();
    EXPECT_EQ(win::standin_window_calls(), std::vector<std::string>{"mouse_event 16 0 0 0 0"});
    op->release_held();
    EXPECT_TRUE(win::standin_window_calls().empty());
    // A completed click leaves nothing to release.
    op->_robust_click(1, 2);
    win::standin_windows_reset();
    op->release_held();
    EXPECT_TRUE(win::standin_window_calls().empty());
}

TEST_F(SystemPathsTest, DpiAwarenessIsRequestedOnceOnWindowsWithTheSystemWideFallback) {
    struct Case {
        System system;
        std::vector<std::string> unreachable;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {System::Windows, {}, {"SetProcessDpiAwareness 2"}},
        {System::Windows, {"SetProcessDpiAwareness"}, {"SetProcessDPIAware"}},
        {System::Windows, {"SetProcessDpiAwareness", "SetProcessDPIAware"}, {}},
        {System::MacOS, {}, {}},
        {System::Linux, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(static_cast<int>(c.system)) + " " + std::to_string(c.unreachable.size()));
        set_operator_system_for_tests(c.system);
        win::standin_windows_reset();
        for (const auto& f : c.unreachable) win::standin_make_unreachable(f);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        PointerDriverOperator first(false, 500, lib);
        PointerDriverOperator second(false, 500, lib);
        EXPECT_EQ(_map_key("esc"), "escape");
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(win::standin_window_calls(), c.calls);
        EXPECT_EQ(operator_system(), c.system);
    }
}

TEST_F(SystemPathsTest, KeyNamesFollowTheSystemTheModuleWasSetUpFor) {
    // Only these four entries differ between macOS and the other systems.
    const std::vector<std::pair<std::string, std::string>> differing_mac = {
        {"meta", "command"}, {"ctrl", "command"}, {"control", "command"}, {"alt", "option"}};
    const std::vector<std::pair<std::string, std::string>> differing_other = {
        {"meta", "winleft"}, {"ctrl", "ctrl"}, {"control", "ctrl"}, {"alt", "alt"}};
    set_operator_system_for_tests(System::MacOS);
    const auto mac = key_map();
    set_operator_system_for_tests(System::Windows);
    const auto windows = key_map();
    set_operator_system_for_tests(System::Linux);
    EXPECT_EQ(key_map(), windows);
    ASSERT_EQ(mac.size(), 33u);
    ASSERT_EQ(windows.size(), 33u);
    std::vector<std::pair<std::string, std::string>> mac_diff, other_diff;
    for (size_t i = 0; i < mac.size(); ++i) {
        EXPECT_EQ(mac[i].first, windows[i].first);
        if (mac[i].second != windows[i].second) {
            mac_diff.push_back(mac[i]);
            other_diff.push_back(windows[i]);
        }
    }
    EXPECT_EQ(mac_diff, differing_mac);
    EXPECT_EQ(other_diff, differing_other);

    struct Chord {
        std::string written;
        std::vector<std::string> mac, other;
    };
    const Chord chords[] = {
        {"ctrl+c", {"command", "c"}, {"ctrl", "c"}},
        {"Ctrl + Shift + T", {"command", "shift", "t"}, {"ctrl", "shift", "t"}},
        {"alt tab", {"option", "tab"}, {"alt", "tab"}},
        {"win+d", {"winleft", "d"}, {"winleft", "d"}},
        {"meta", {"command"}, {"winleft"}},
        {"cmd+option+esc", {"command", "option", "escape"}, {"command", "option", "escape"}},
        {"control++", {"command"}, {"ctrl"}},
    };
    for (const Chord& c : chords) {
        SCOPED_TRACE(c.written);
        set_operator_system_for_tests(System::MacOS);
        EXPECT_EQ(_split_hotkey(c.written), c.mac);
        set_operator_system_for_tests(System::Windows);
        EXPECT_EQ(_split_hotkey(c.written), c.other);
    }
    // A chord the model writes reaches the layer in the macOS names.
    auto op = make(System::MacOS);
    GuiAction a;
    a.action_type = "hotkey";
    a.action_inputs = {{"key", "ctrl+shift+t"}};
    op->execute(a);
    a.action_type = "press";
    a.action_inputs = {{"key", " Alt "}};
    op->execute(a);
    EXPECT_EQ(lib->calls, (std::vector<std::string>{"hotkey command shift t", "keydown option"}));
}

TEST_F(SystemPathsTest, TypingPastesThroughThePlatformAndTypesWhenThePasteFails) {
    auto op = make(System::Linux);
    auto& hooks = platform::clipboard_paste::paste_hooks();
    hooks.served_wait_ms = 0;
    std::vector<std::string> at_paste;
    hooks.press_paste_key = [&] {
        at_paste.push_back(platform::clipboard_paste::_read_clipboard_system().value_or("<none>"));
    };
    GuiAction a;
    a.action_type = "type";
    a.action_inputs = {{"content", "h\u00E9llo\n"}};
    testing::internal::CaptureStderr();
    op->execute(a);
    EXPECT_EQ(at_paste, std::vector<std::string>{"h\u00E9llo"});
    EXPECT_EQ(lib->calls, (std::vector<std::string>{"keydown enter", "keyup enter"}));

    // The paste key cannot be pressed: the paste reports false, and the
    // text is typed instead.
    lib->calls.clear();
    hooks.press_paste_key = [] { throw std::runtime_error("no keyboard"); };
    a.action_inputs = {{"content", "again"}};
    op->execute(a);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[clipboard_paste] paste failed: no keyboard"), std::string::npos) << log;
    EXPECT_EQ(lib->calls, std::vector<std::string>{"type again"});
}

// The SendInput records sent, as "key 17 down", "unicode 104 up", "mouse 2048 480".
std::vector<std::string> sent_records() {
    std::vector<std::string> out;
    for (const auto& s : win::standin_sent_inputs()) {
        if (s.input.type == win::INPUT_MOUSE) {
            out.push_back("mouse " + std::to_string(s.input.u.mi.dwFlags) + " " +
                          std::to_string(static_cast<std::int32_t>(s.input.u.mi.mouseData)));
        } else {
            const auto& k = s.input.u.ki;
            const bool up = k.dwFlags & win::KEYEVENTF_KEYUP;
            out.push_back(((k.dwFlags & win::KEYEVENTF_UNICODE) ? "unicode " + std::to_string(k.wScan)
                                                                : "key " + std::to_string(k.wVk)) +
                          (up ? " up" : " down"));
        }
    }
    win::standin_set_monitors({});
    return out;
}

TEST_F(SystemPathsTest, OnWindowsTheOperatorActsThroughTheUser32Layer) {
    set_operator_system_for_tests(System::Windows);
    win::standin_windows_reset();
    win::standin_set_monitors({});
    win::standin_set_screen(1600, 900);
    set_text_paster([](const std::string&) { return false; });
    PointerDriverOperator op(false);
    testing::internal::CaptureStdout();
    const Screenshot shot = op.screenshot();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[screenshot] capture=1600x900  user32=1600x900  scale=1.0000\n");
    EXPECT_EQ(shot.width, 1600);
    EXPECT_EQ(shot.scale_factor, 1.0);
    win::standin_windows_reset();

    GuiAction a;
    a.action_type = "hotkey";
    a.action_inputs = {{"key", "ctrl+c"}};
    op.execute(a);
    a.action_type = "scroll";
    a.action_inputs = {{"direction", "up"}};
    a.start_coords = ScreenPoint{30, 40};
    op.execute(a);
    a.action_type = "type";
    a.action_inputs = {{"content", "hi"}};
    op.execute(a);
    EXPECT_EQ(sent_records(),
              (std::vector<std::string>{"key 17 down", "key 67 down", "key 67 up", "key 17 up", "mouse 2048 480",
                                        "unicode 104 down", "unicode 104 up", "unicode 105 down", "unicode 105 up"}));
    EXPECT_EQ(win::standin_window_calls(), std::vector<std::string>{"SetCursorPos 30 40"});
    // A chord with a key the layer cannot press sends nothing.
    a.action_type = "hotkey";
    a.action_inputs = {{"key", "ctrl+hyper"}};
    EXPECT_THROW(op.execute(a), std::invalid_argument);
    EXPECT_TRUE(sent_records().empty());
}

TEST_F(SystemPathsTest, OnMacOsTheOperatorActsThroughTheQuartzLayer) {
    namespace mac = platform::mac_api;
    set_operator_system_for_tests(System::MacOS);
    mac::standin_quartz_reset();
    mac::standin_quartz_screen({5, 5}, {mac::MacRect{0, 0, 1512, 982}});
    PointerDriverOperator op(false);
    testing::internal::CaptureStdout();
    EXPECT_EQ(op.screenshot().scale_factor, 1.0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[screenshot] capture=1512x982  Quartz=1512x982  scale=1.0000\n");
    mac::standin_quartz_reset();
    GuiAction a;
    a.action_type = "hotkey";
    a.action_inputs = {{"key", "ctrl+c"}};
    op.execute(a);
    std::vector<std::string> keys;
    for (const auto& c : mac::standin_quartz_calls())
        if (c.starts_with("down") || c.starts_with("up")) keys.push_back(c);
    EXPECT_EQ(keys, (std::vector<std::string>{"down 55", "down 8", "up 8", "up 55"}));
}

TEST_F(SystemPathsTest, MarkerPointsAreDevicePixelsExceptOnMacOs) {
    struct Case {
        System system;
        double ratio;
        QPoint in, out;
    };
    const Case cases[] = {
        {System::Linux, 2.0, {202, 101}, {101, 50}},
        {System::Windows, 1.5, {300, 3}, {200, 2}},
        {System::Linux, 1.0, {7, 9}, {7, 9}},
        {System::MacOS, 2.0, {202, 101}, {202, 101}},
    };
    for (const Case& c : cases) {
        set_operator_system_for_tests(c.system);
        EXPECT_EQ(marker_window_point(c.in.x(), c.in.y(), c.ratio), c.out) << c.ratio;
    }
}

}  // namespace
}  // namespace zephra::agents::uitars
