#include "app/agents/uitars/operators/pointer_driver.h"
#include "app/agents/uitars/profiles.h"
#include "support/recording_pointer_lib.h"

#include <QBuffer>
#include <QImageReader>

#include <gtest/gtest.h>

#include <stdexcept>

namespace zephra::agents::uitars {
namespace {

using test::RecordingLib;

GuiAction action(std::string type, Json inputs = Json::object(), std::optional<ScreenPoint> start = std::nullopt,
                 std::optional<ScreenPoint> end = std::nullopt) {
    GuiAction a;
    a.action_type = std::move(type);
    a.action_inputs = std::move(inputs);
    a.start_coords = start;
    a.end_coords = end;
    return a;
}

class PointerDriverTest : public ::testing::Test {
protected:
    std::shared_ptr<RecordingLib> lib = std::make_shared<RecordingLib>();
    PointerDriverOperator op{false, 500, lib};

    // Text is typed unless a test pastes it.
    void SetUp() override { set_text_paster([](const std::string&) { return false; }); }
    void TearDown() override { set_text_paster(nullptr); }

    std::vector<std::string> run(const GuiAction& a) {
        lib->calls.clear();
        op.execute(a);
        return lib->calls;
    }
};

TEST_F(PointerDriverTest, ScreenshotReportsMonitorOverCapture) {
    testing::internal::CaptureStdout();
    const Screenshot s = op.screenshot();
    op.screenshot();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(s.width, 2880);
    EXPECT_EQ(s.height, 1800);
    EXPECT_EQ(s.scale_factor, 0.5);
    EXPECT_EQ(out, "[screenshot] capture=2880x1800  rec=1440x900  scale=0.5000  \u2190 mismatch; check DPI awareness\n");
    QImage decoded;
    ASSERT_TRUE(decoded.loadFromData(QByteArray::fromStdString(s.png), "PNG"));
    EXPECT_EQ(decoded.size(), QSize(2880, 1800));
    // An empty capture is a failed capture, not a picture.
    lib->capture = QSize(0, 0);
    EXPECT_THROW(op.screenshot(), std::runtime_error);
}

TEST_F(PointerDriverTest, ActionsTable) {
    struct Case {
        GuiAction a;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {action("click", {}, ScreenPoint{0, 0}), {"move 0,0", "down left", "up left"}},
        {action("click"), {}},
        {action("left_double", {}, ScreenPoint{5, 6}), {"move 5,6", "down left", "up left", "down left", "up left"}},
        {action("right_single", {}, ScreenPoint{5, 6}), {"move 5,6", "down right", "up right"}},
        {action("middle_click", {}, ScreenPoint{5, 6}), {"move 5,6", "down middle", "up middle"}},
        {action("triple_click", {}, ScreenPoint{1, 1}),
         {"move 1,1", "down left", "up left", "down left", "up left", "down left", "up left"}},
        {action("hover", {}, ScreenPoint{9, 9}), {"move 9,9"}},
        {action("type", {{"content", "hello\n"}}), {"type hello", "keydown enter", "keyup enter"}},
        {action("type", {{"content", "hello\\n"}}), {"type hello", "keydown enter", "keyup enter"}},
        {action("type", {{"content", "a\n\n"}}), {"type a\n", "keydown enter", "keyup enter"}},
        {action("type", {{"content", "\n"}}), {"keydown enter", "keyup enter"}},
        {action("type", {{"content", ""}}), {}},
        {action("hotkey", {{"key", "Ctrl + Shift + T"}}), {"hotkey ctrl shift t"}},
        {action("hotkey", {{"key", "meta+d"}}), {"hotkey winleft d"}},
        {action("hotkey", {{"key", ""}}), {}},
        {action("press", {{"key", "   "}}), {}},
        {action("scroll", {{"direction", "UP"}}, ScreenPoint{3, 4}), {"move 3,4", "scroll 500"}},
        {action("scroll", {{"direction", " up"}}, ScreenPoint{3, 4}), {"move 3,4"}},
        {action("scroll"), {"scroll -500"}},
        {action("scroll", {{"direction", "left"}}), {"hscroll -500"}},
        {action("drag", {}, ScreenPoint{1, 2}, ScreenPoint{3, 4}),
         {"move 1,2", "down left", "move 3,4 over 0.5", "up left"}},
        {action("drag", {{"path", Json::parse(R"([{"x": 500, "y": 500}, {"x": 250, "y": 0}])")}}),
         {"move 720,450", "down left", "move 360,0 over 0.1", "up left"}},
        {action("drag", {{"path", Json::parse(R"([{"a": 1}, {"b": 2}])")}}, ScreenPoint{1, 2}, ScreenPoint{3, 4}), {}},
        {action("drag", {{"path", Json::parse(R"([{"x": 1, "y": 1}])")}}, ScreenPoint{1, 2}, ScreenPoint{3, 4}),
         {"move 1,2", "down left", "move 3,4 over 0.5", "up left"}},
        {action("finished"), {}},
        {action("call_user"), {}},
        {action("max_loop"), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.a.action_type + " " + utils::dump_text(c.a.action_inputs));
        EXPECT_EQ(run(c.a), c.calls);
    }
}

TEST_F(PointerDriverTest, PathPointsTheParserPlacedAreUsedAsTheyStand) {
    GuiAction a = action("drag", {{"path", Json::parse(R"([{"x": 10, "y": 20}, {"x": 640, "y": 360}])")}});
    a.path_coords = {{20, 40}, {1280, 720}};
    EXPECT_EQ(run(a), (std::vector<std::string>{"move 20,40", "down left", "move 1280,720 over 0.1", "up left"}));
    GuiAction b = action("drag", {{"path", Json::parse(R"([{"x": 500, "y": 500}, {"x": 250, "y": 0}])")}});
    b.screen = std::make_pair(1920.0, 1080.0);
    EXPECT_EQ(run(b)[0], "move 960,540");
    b.screen = std::make_pair(1002.0, 1080.0);
    EXPECT_EQ(run(b)[2], "move 250,0 over 0.1");
}

TEST_F(PointerDriverTest, OriginOfTheCapturedMonitorIsAdded) {
    lib->area = QRect(1920, 200, 1280, 1024);
    lib->capture = QSize(1280, 1024);
    EXPECT_EQ(op.screenshot().scale_factor, 1.0);
    EXPECT_EQ(run(action("click", {}, ScreenPoint{10, 20}))[0], "move 1930,220");
    // Parsed against this screenshot, the model's far corner is the monitor's.
    const auto recs = parse_action_vlm("click(start_box='(1000,1000)')", get_profile("ui-tars-1.0"),
                                       ScreenContext{1280, 1024}, std::nullopt, 1.0);
    EXPECT_EQ(run(recs[0])[0], "move 3199,1223");
}

TEST_F(PointerDriverTest, HeldButtonsAndKeysAreLetGo) {
    run(action("press", {{"key", "Shift"}}));
    EXPECT_EQ(lib->calls, std::vector<std::string>{"keydown shift"});
    lib->fail_on = "move 3,4";
    EXPECT_THROW(op.execute(action("drag", {}, ScreenPoint{1, 2}, ScreenPoint{3, 4})), std::runtime_error);
    lib->fail_on.clear();
    lib->calls.clear();
    op.release_held();
    EXPECT_EQ(lib->calls, (std::vector<std::string>{"keyup shift", "up left"}));
    lib->calls.clear();
    op.release_held();
    EXPECT_TRUE(lib->calls.empty());
    // A released key is not released again.
    run(action("press", {{"key", "a"}}));
    run(action("release", {{"key", "A"}}));
    lib->calls.clear();
    op.release_held();
    EXPECT_TRUE(lib->calls.empty());
}

TEST_F(PointerDriverTest, UnknownTypesPrintALineAndWaitSleeps) {
    testing::internal::CaptureStdout();
    EXPECT_TRUE(run(action("Click", {{"a", 1}})).empty());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[operator] unhandled action: Click ({'a': 1})\n");
    lib->slept = 0;
    run(action("wait"));
    EXPECT_DOUBLE_EQ(lib->slept, 1.0);
    // One click: each layer call followed by its pause, plus settle and hold.
    lib->slept = 0;
    run(action("click", {}, ScreenPoint{1, 1}));
    EXPECT_NEAR(lib->slept, 0.05 * 3 + 0.05 + 0.06, 1e-9);
    lib->hscroll_ok = false;
    EXPECT_EQ(run(action("scroll", {{"direction", "right"}}, ScreenPoint{2, 2})), std::vector<std::string>{"move 2,2"});
}

TEST_F(PointerDriverTest, PastesFirstAndTypesWhenPastingFails) {
    std::vector<std::string> pasted;
    set_text_paster([&](const std::string& t) {
        pasted.push_back(t);
        if (t == "boom") throw std::runtime_error("no clipboard");
        return t == "ok";
    });
    EXPECT_TRUE(run(action("type", {{"content", "ok"}})).empty());
    EXPECT_EQ(run(action("type", {{"content", "no"}})), std::vector<std::string>{"type no"});
    testing::internal::CaptureStderr();
    EXPECT_EQ(run(action("type", {{"content", "boom"}})), std::vector<std::string>{"type boom"});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[operator] paste failed: no clipboard\n");
    set_text_paster(nullptr);
}

TEST(KeyNames, MapAndSplit) {
    EXPECT_EQ(_map_key("  ENTER "), "enter");
    EXPECT_EQ(_map_key("Return"), "enter");
    EXPECT_EQ(_map_key("F5"), "f5");
    EXPECT_EQ(_map_key(","), ",");
    EXPECT_EQ(_map_key("page down"), "pagedown");
    EXPECT_EQ(_split_hotkey("page down"), (std::vector<std::string>{"page", "down"}));
    EXPECT_EQ(_split_hotkey("ctrl+c"), (std::vector<std::string>{"ctrl", "c"}));
    EXPECT_EQ(_split_hotkey("alt tab"), (std::vector<std::string>{"alt", "tab"}));
    EXPECT_EQ(_split_hotkey("ctrl++"), (std::vector<std::string>{"ctrl"}));
    for (const char* empty : {"", "+", "   ", "++"}) EXPECT_TRUE(_split_hotkey(empty).empty());
    EXPECT_EQ(key_map().size(), 33u);
}

}  // namespace
}  // namespace zephra::agents::uitars
