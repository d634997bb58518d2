// Carrying out computer-call actions, and describing them in one line.
#include "desk_fixture.h"

#include "app/platform/win/win_api.h"

namespace zephra::test {
namespace {

using V = std::vector<std::string>;

class DeskActions : public DeskFixture {
protected:
    void SetUp() override {
        DeskFixture::SetUp();
        capture();  // 1920 x 1080 grabbed, 1280 x 720 sent
        sleeps.clear();
    }
    void run(Json j) { dc::execute_action(act(std::move(j))); }
};

TEST_F(DeskActions, ClicksLandOnTheMappedPointWithTheirButton) {
    run({{"type", "click"}, {"x", 640}, {"y", 360}});
    run({{"type", "click"}, {"x", 10}, {"y", 20}, {"button", "right"}});
    run({{"type", "double_click"}, {"x", "3"}, {"y", 3.9}});
    run({{"type", "click"}});
    EXPECT_EQ(events(), (V{"move 960,540", "left down", "left up", "move 15,30", "right down", "right up", "move 4,4",
                           "left down", "left up", "left down", "left up", "move 1,1", "left down", "left up"}));
    EXPECT_EQ(sleeps, (std::vector<double>{0.05, 0.05, 0.05, 0.05}));
}

TEST_F(DeskActions, DragsFollowTheirPathAndAlwaysLetGo) {
    run({{"type", "drag"}, {"path", Json::array({Json{{"x", 10}, {"y", 10}}})}});
    EXPECT_EQ(events(), (V{"move 15,15", "left down", "left up"}));
    screen->log.clear();
    run({{"type", "drag"}, {"path", Json::array({Json{{"x", 10}, {"y", 10}}, Json::object()})}});
    EXPECT_EQ(events(), (V{"move 15,15", "left down", "move 1,1", "left up"}));  // a point without x, y is (0, 0)
    screen->log.clear();
    run({{"type", "drag"}, {"path", Json::array()}, {"x", 100}, {"y", 100}, {"button", "middle"}});
    EXPECT_EQ(events(), (V{"middle down", "move 150,150", "middle up"}));

    screen->log.clear();
    screen->fail_on = "move";
    screen->fail_nth = 4;  // during the glide to the second point
    EXPECT_THROW(run({{"type", "drag"}, {"path", Json::array({Json{{"x", 1}, {"y", 1}}, Json{{"x", 300}, {"y", 300}}})}}),
                 std::runtime_error);
    ASSERT_FALSE(screen->log.empty());
    EXPECT_EQ(screen->log.back(), "left up");
}

TEST_F(DeskActions, ScrollsSendOneWheelClickPerNotch) {
    run({{"type", "scroll"}, {"x", 640}, {"y", 360}, {"scroll_y", 3}});
    run({{"type", "scroll"}, {"scroll_x", 0}, {"scrollX", 5}});
    run({{"type", "scroll"}, {"scroll_y", nullptr}, {"scrollY", -2}, {"scroll_x", -1}});
    run({{"type", "scroll"}, {"x", 7}, {"y", 7}});
    EXPECT_EQ(events(), (V{"move 960,540", "wheel -3,0", "move 1,1", "wheel 0,5", "move 1,1", "wheel 2,0", "wheel 0,-1",
                           "move 10,10"}));
}

// A model's amount is bounded before it becomes wheel units (1e17 notches
// overflowed and scrolled the other way), and a long scroll goes out in
// slices the corner fail-safe can stop.
TEST_F(DeskActions, ScrollAmountsAreBoundedAndGoOutInStoppableSlices) {
    run({{"type", "scroll"}, {"scroll_y", 250}});
    run({{"type", "scroll"}, {"scroll_x", -150}});
    run({{"type", "scroll"}, {"scroll_y", -1000000}});
    V log = events();
    EXPECT_EQ(std::count(log.begin(), log.end(), "wheel 100,0"), 10000);
    log.erase(std::remove(log.begin(), log.end(), "wheel 100,0"), log.end());
    EXPECT_EQ(log, (V{"move 1,1", "wheel -100,0", "wheel -100,0", "wheel -50,0", "move 1,1", "wheel 0,-100",
                      "wheel 0,-50", "move 1,1"}));
    for (const Json& bad : {Json(1e17), Json(-1e17), Json("100000000000000000"), Json(1000001), Json(-1000001),
                            Json(std::numeric_limits<std::int64_t>::min()), Json(std::numeric_limits<std::uint64_t>::max())}) {
        for (const char* key : {"scroll_y", "scrollY", "scroll_x", "scrollX"}) {
            SCOPED_TRACE(std::string(key) + "=" + bad.dump());
            screen->log.clear();
            EXPECT_THROW(run({{"type", "scroll"}, {key, bad}}), std::invalid_argument);
            EXPECT_EQ(events(), (V{"move 1,1"}));  // the glide, then nothing
        }
    }
    screen->log.clear();
    int slices = 0;
    screen->on_wheel = [&] {
        if (++slices == 2) screen->pointer = {1919, 0};  // the user's emergency stop
    };
    EXPECT_THROW(run({{"type", "scroll"}, {"scroll_y", 1000}}), agents::DeskFailSafe);
    EXPECT_EQ(events(), (V{"move 1,1", "wheel -100,0", "wheel -100,0"}));
}

TEST_F(DeskActions, HorizontalScrollOnWindowsGoesThroughTheWheelRecord) {
    platform::win_api::standin_set_monitors({});
    dc::set_platform_for_tests("win32");
    run({{"type", "scroll"}, {"scroll_x", -2}});
    const auto sent = platform::win_api::standin_sent_inputs();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].input.u.mi.mouseData, static_cast<std::uint32_t>(-240));
    EXPECT_EQ(events(), (V{"move 1,1"}));
    EXPECT_THROW(run({{"type", "scroll"}, {"scroll_x", 1e17}}), std::invalid_argument);
    EXPECT_EQ(platform::win_api::standin_sent_inputs().size(), 1u);
}

TEST_F(DeskActions, KeypressesTapOneKeyOrPressAChord) {
    run({{"type", "keypress"}, {"keys", Json::array({"Return"})}});
    run({{"type", "keypress"}, {"keys", Json::array({"ctrl", "c"})}});
    run({{"type", "keypress"}, {"keys", Json::array({5})}});
    run({{"type", "keypress"}, {"keys", Json::array({" ", ""})}});
    run({{"type", "keypress"}});
    EXPECT_EQ(screen->log, (V{"key enter down", "key enter up", "key ctrl down", "key c down", "key c up", "key ctrl up",
                              "key 5 down", "key 5 up"}));
    EXPECT_EQ(sleeps, (std::vector<double>{0.05, 0.05, 0.05, 0.05, 0.05, 0.05}));
}

TEST_F(DeskActions, AChordThatFailsMidwayReleasesWhatItPressed) {
    screen->fail_on = "key:shift";
    screen->fail_nth = 1;
    EXPECT_THROW(run({{"type", "keypress"}, {"keys", Json::array({"ctrl", "alt", "shift", "t"})}}), std::runtime_error);
    EXPECT_EQ(screen->log, (V{"key ctrl down", "key alt down", "key alt up", "key ctrl up"}));
    screen->log.clear();
    EXPECT_THROW(run({{"type", "keypress"}, {"keys", Json::array({"ctrl", "nosuchkey"})}}), std::invalid_argument);
    EXPECT_TRUE(screen->log.empty());  // refused before anything went down
}

TEST_F(DeskActions, TypingWaitsFirstOnlyOnMacAndWaitLastsASecond) {
    V typed;
    dc::set_text_injector_for_tests([&](const std::string& t) {
        typed.push_back(t);
        return true;
    });
    run({{"type", "type"}, {"text", "hello"}});
    dc::set_platform_for_tests("darwin");
    run({{"type", "type"}, {"text", 42}});
    run({{"type", "wait"}, {"x", 5}});
    run({{"type", "screenshot"}});
    EXPECT_EQ(typed, (V{"hello", "42"}));
    EXPECT_EQ(sleeps, (std::vector<double>{0.15, 1.0}));
    EXPECT_TRUE(screen->log.empty());
}

TEST_F(DeskActions, UnknownTypesAndBadNumbersFail) {
    for (auto [j, message] : {std::pair{Json{{"type", "triple_click"}}, "Unsupported action type: triple_click"},
                              {Json{{"type", "Click"}}, "Unsupported action type: Click"},
                              {Json::object(), "Unsupported action type: None"}}) {
        try {
            run(j);
            ADD_FAILURE() << message;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), message);
        }
    }
    EXPECT_THROW(run({{"type", "click"}, {"x", "abc"}, {"y", 1}}), std::invalid_argument);
    EXPECT_THROW(run({{"type", "click"}, {"x", nullptr}, {"y", 1}}), std::invalid_argument);
    EXPECT_TRUE(screen->log.empty());
}

TEST_F(DeskActions, PermissionFailuresOfTheSystemBecomeThePermissionError) {
    screen->fail_on = "button";
    screen->system_error = true;
    screen->fail_nth = 1;
    screen->fail_message = "Permission Denied";
    try {
        run({{"type", "click"}, {"x", 1}, {"y", 1}});
        FAIL() << "no error";
    } catch (const dc::PermissionError& e) {
        EXPECT_STREQ(e.what(), dc::ACCESSIBILITY_PERMISSION_MESSAGE);
        EXPECT_THROW(std::rethrow_if_nested(e), std::system_error);
    }
    screen->fail_nth = 1;
    screen->fail_message = "device busy";
    EXPECT_THROW(run({{"type", "click"}, {"x", 1}, {"y", 1}}), std::system_error);
}

TEST_F(DeskActions, TheCornerFailSafeStopsAnAction) {
    screen->pointer = {0, 1079};
    EXPECT_THROW(run({{"type", "click"}, {"x", 5}, {"y", 5}}), agents::DeskFailSafe);
    EXPECT_TRUE(screen->log.empty());
}

TEST_F(DeskActions, ARunOfActionsStopsAtTheFirstFailure) {
    dc::execute_actions({});
    EXPECT_TRUE(sleeps.empty());
    EXPECT_THROW(dc::execute_actions({act({{"type", "click"}, {"x", 1}, {"y", 1}}), act({{"type", "bogus"}}),
                                      act({{"type", "click"}, {"x", 2}, {"y", 2}})}),
                 std::invalid_argument);
    EXPECT_EQ(events(), (V{"move 2,2", "left down", "left up"}));
    EXPECT_EQ(sleeps, (std::vector<double>{0.05, 0.1}));
}

TEST(FirstComputerCall, FindsTheFirstCallAndRefusesNonLists) {
    namespace dc = tools::desk_control;
    EXPECT_FALSE(dc::first_computer_call(Json::array()));
    const Json out = Json::array({Json{{"role", "x"}}, Json{{"type", "message"}}, Json{{"type", "computer_call"}, {"n", 1}},
                                  Json{{"type", "computer_call"}, {"n", 2}}});
    EXPECT_EQ(dc::first_computer_call(out)->at("n"), 1);
    EXPECT_THROW(dc::first_computer_call(Json::object()), std::invalid_argument);
}

TEST(DescribeActions, OneLineInTheOverlaysSpelling) {
    namespace dc = tools::desk_control;
    auto d = [](std::vector<Json> list) {
        std::vector<dc::ActionProxy> acts;
        for (auto& j : list) acts.emplace_back(j);
        return dc::describe_actions(acts);
    };
    const std::string thirty(30, 'a');
    const std::string han = "世界世界世界世界世界世界世界世界世界世界世界世界世界世界世界";
    struct Case {
        std::vector<Json> actions;
        std::string want;
    };
    const std::vector<Case> cases = {
        {{}, "(no actions)"},
        {{{{"type", "click"}, {"x", 640}, {"y", 360}}}, "click(640,360)"},
        {{{{"type", "double_click"}, {"x", -3}, {"y", 640.0}}}, "double_click(-3,640.0)"},
        {{{{"type", "move"}}}, "move(0,0)"},
        {{{{"type", "drag"}, {"path", Json::array({Json{{"x", 1}}})}}}, "drag(...)"},
        {{{{"type", "scroll"}, {"scroll_y", 3}, {"x", 500}, {"y", 400}}}, "scroll(x=0,y=3@500,400)"},
        {{{{"type", "scroll"}, {"scroll_x", 0}, {"scrollX", 5}}}, "scroll(x=5,y=0@0,0)"},
        {{{{"type", "keypress"}, {"keys", Json::array({"ctrl", "c"})}}}, "keypress(ctrl+c)"},
        {{{{"type", "keypress"}}}, "keypress()"},
        {{{{"type", "type"}, {"text", thirty}}}, "type(\"" + thirty + "\")"},
        {{{{"type", "type"}, {"text", thirty + "b"}}}, "type(\"" + thirty + "...\")"},
        {{{{"type", "type"}, {"text", han}}}, "type(\"" + han + "\")"},
        {{{{"type", "type"}, {"text", "say \"hi\"\nbye"}}}, "type(\"say \"hi\"\nbye\")"},
        {{{{"type", "wait"}, {"x", 9}}}, "wait(1s)"},
        {{{{"type", "screenshot"}}}, "screenshot()"},
        {{{{"type", "triple_click"}}}, "triple_click(?)"},
        {{Json::object()}, "None(?)"},
        {{{{"type", "click"}, {"x", 1}, {"y", 2}}, {{"type", "type"}, {"text", std::string(40, 'x')}}, {{"type", "wait"}}},
         "click(1,2), type(\"" + std::string(30, 'x') + "...\"), wait(1s)"},
    };
    for (const auto& c : cases) EXPECT_EQ(d(c.actions), c.want);
}

}  // namespace
}  // namespace zephra::test
