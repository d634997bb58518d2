// Set-up, target monitor, capture in model space, coordinate mapping and key names.
#include "desk_fixture.h"

#include "app/platform/win/win_api.h"

namespace zephra::test {
namespace {

using V = std::vector<std::string>;

TEST_F(DeskFixture, SetUpIsLazyAndArmsTheFailSafeAndPause) {
    EXPECT_EQ(dc::_automation(), nullptr);
    dc::_ensure_imports();
    dc::_ensure_imports();
    const auto a = dc::_automation();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->pause(), 0.05);
    screen->pointer = {1919, 0};
    EXPECT_THROW(a->click(10, 10, "left"), agents::DeskFailSafe);
    EXPECT_TRUE(screen->log.empty());
}

TEST_F(DeskFixture, AFailedSetUpIsTriedAgainOnTheNextCall) {
    int attempts = 0;
    dc::set_automation_factory_for_tests([&, s = screen]() -> std::unique_ptr<dc::InputBackend> {
        if (++attempts == 1) throw std::runtime_error("cannot open the X display");
        return std::make_unique<FakeInput>(s);
    });
    EXPECT_THROW(dc::_ensure_imports(), std::runtime_error);
    EXPECT_EQ(dc::_automation(), nullptr);
    dc::_ensure_imports();
    EXPECT_NE(dc::_automation(), nullptr);
}

TEST_F(DeskFixture, TheMonitorIsReadOnceAndAgainWhenTheLayoutChanges) {
    screen->screen = {1920, 0, 2560, 1440};
    EXPECT_EQ(dc::_resolve_monitor(), (dc::Region{1920, 0, 2560, 1440}));
    const int queries = screen->screen_queries;
    EXPECT_EQ(dc::_resolve_monitor(), (dc::Region{1920, 0, 2560, 1440}));
    EXPECT_EQ(screen->screen_queries, queries);
    screen->screen = {0, 0, 1280, 1024};
    ++screen->generation;
    EXPECT_EQ(dc::_resolve_monitor(), (dc::Region{0, 0, 1280, 1024}));
}

TEST_F(DeskFixture, WindowsTargetMonitorComesFromTheEnumerationWithAConsoleLine) {
    dc::set_platform_for_tests("win32");
    platform::win_api::standin_set_monitors({{0, 0, 1920, 1080}, {1920, 0, 4480, 1440}});
    for (auto [index, want, line] :
         {std::tuple{1, dc::Region{1920, 0, 2560, 1440}, "[Monitor] Using monitor 1: (1920, 0, 2560, 1440)\n"},
          {5, dc::Region{0, 0, 1920, 1080}, "[Monitor] Using monitor 5: (0, 0, 1920, 1080)\n"},
          {-1, dc::Region{0, 0, 1920, 1080}, "[Monitor] Using monitor -1: (0, 0, 1920, 1080)\n"}}) {
        dc::reset_for_tests();
        dc::set_automation_factory_for_tests([s = screen] { return std::make_unique<FakeInput>(s); });
        dc::set_platform_for_tests("win32");
        dc::set_target_monitor_for_tests(index);
        testing::internal::CaptureStdout();
        EXPECT_EQ(dc::_resolve_monitor(), want);
        EXPECT_EQ(dc::_resolve_monitor(), want);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), line);
    }
}

TEST_F(DeskFixture, CaptureScalesToModelSpaceAndPaintsThePointerThere) {
    screen->screen = {0, 0, 2560, 1440};
    screen->pointer = {1001, 500};
    const QImage im = capture();
    ASSERT_EQ(im.size(), QSize(1280, 720));
    EXPECT_EQ(im.pixel(500, 250), qRgb(0, 0, 0));  // 500.5 rounds to the even 500
    EXPECT_EQ(im.pixel(501, 260), qRgb(255, 255, 255));
    EXPECT_EQ(im.pixel(700, 600), qRgb(40, 90, 160));
    EXPECT_EQ(dc::last_shot_size(), (dc::Size{2560, 1440}));
    EXPECT_EQ(dc::last_model_size(), (dc::Size{1280, 720}));
}

TEST_F(DeskFixture, CaptureSidesKeepTheGrabbedSizeWhenNotPositive) {
    screen->screen = {100, 50, 800, 600};
    screen->pointer = {110, 60};
    struct Case {
        std::optional<int> w, h;
        QSize want;
    };
    for (const Case& c : {Case{std::nullopt, std::nullopt, {800, 600}}, Case{0, 720, {800, 720}},
                          Case{-1, -1, {800, 600}}, Case{800, 600, {800, 600}}}) {
        const QImage im = capture(c.w, c.h);
        EXPECT_EQ(im.size(), c.want);
        EXPECT_EQ(dc::last_model_size(), (dc::Size{c.want.width(), c.want.height()}));
    }
    const QImage native = capture(std::nullopt, std::nullopt);
    EXPECT_EQ(native.pixel(10, 10), qRgb(0, 0, 0));  // the pointer relative to the monitor, unscaled
}

TEST_F(DeskFixture, AGrabRefusedForWantOfPermissionBecomesThePermissionError) {
    screen->fail_on = "grab";
    screen->fail_nth = 1;
    screen->system_error = true;
    screen->fail_message = "Not AUTHORIZED to capture the screen";
    try {
        dc::capture_screenshot_base64(1280, 720);
        FAIL() << "no error";
    } catch (const dc::PermissionError& e) {
        EXPECT_STREQ(e.what(), dc::SCREEN_PERMISSION_MESSAGE);
        EXPECT_THROW(std::rethrow_if_nested(e), std::system_error);
    }
    screen->fail_nth = 1;
    screen->fail_message = "connection lost";
    EXPECT_THROW(
        {
            try {
                dc::capture_screenshot_base64(1280, 720);
            } catch (const dc::PermissionError&) {
                ADD_FAILURE() << "translated";
            }
        },
        std::system_error);
}

TEST_F(DeskFixture, ModelPointsMapThroughTheLatestCapture) {
    capture();  // 1920 x 1080 grabbed, 1280 x 720 sent
    struct Case {
        long long x, y;
        std::pair<int, int> want;
    };
    for (const Case& c : {Case{1, 1, {2, 2}}, Case{3, 3, {4, 4}}, Case{5, 5, {8, 8}}, Case{640, 360, {960, 540}},
                          Case{1279, 719, {1918, 1078}}, Case{1280, 720, {1918, 1078}}, Case{0, 0, {1, 1}},
                          Case{-5, -5, {1, 1}}, Case{0, 500, {0, 750}}, Case{100000, 5, {1919, 8}}})
        EXPECT_EQ(dc::_to_screen_xy(c.x, c.y), c.want) << c.x << "," << c.y;
}

TEST_F(DeskFixture, NativeCapturesMapOneToOneAndKeepEdgesThatAreNoCorners) {
    screen->screen = {-1920, 0, 1920, 1080};
    capture(std::nullopt, std::nullopt);
    EXPECT_EQ(dc::_to_screen_xy(0, 500), std::make_pair(-1920, 500));
    EXPECT_EQ(dc::_to_screen_xy(100, 50), std::make_pair(-1820, 50));
    EXPECT_EQ(dc::_to_screen_xy(1919, 1079), std::make_pair(-2, 1078));
}

TEST_F(DeskFixture, BeforeAnyCaptureModelPointsStillMapFromModelSpace) {
    screen->screen = {-1920, 0, 1920, 1080};
    EXPECT_EQ(dc::_to_screen_xy(100, 50), std::make_pair(-1770, 75));
    EXPECT_EQ(dc::_to_screen_xy(1280, 720), std::make_pair(-2, 1078));
}

TEST_F(DeskFixture, OffsetPrimaryMonitorShiftsEveryPoint) {
    screen->screen = {1920, 200, 2560, 1440};
    capture();
    EXPECT_EQ(dc::_to_screen_xy(640, 360), std::make_pair(1920 + 1280, 200 + 720));
    EXPECT_EQ(dc::_to_screen_xy(0, 0), std::make_pair(1921, 201));
    EXPECT_EQ(dc::_safe_xy(0, 0), std::make_pair(1921, 201));
    EXPECT_EQ(dc::_safe_xy(99999, 200), std::make_pair(1920 + 2558, 201));
}

TEST_F(DeskFixture, KeyNamesNormalisePerPlatform) {
    struct Case {
        V given, mac, other;
    };
    const std::vector<Case> cases = {
        {{}, {}, {}},
        {{"", "  "}, {}, {}},
        {{"win"}, {"command", "space"}, {"win"}},
        {{" Start "}, {"command", "space"}, {"win"}},
        {{"SUPER"}, {"command", "space"}, {"win"}},
        {{"super", "l"}, {"command", "l"}, {"win", "l"}},
        {{"win", "r"}, {"win", "r"}, {"win", "r"}},
        {{"send"}, {"enter"}, {"enter"}},
        {{"chat_send"}, {"enter"}, {"enter"}},
        {{"ctrl", "send"}, {"command", "send"}, {"ctrl", "send"}},
        {{"ctrl", "shift", "t"}, {"command", "shift", "t"}, {"ctrl", "shift", "t"}},
        {{"control", "alt", "delete"}, {"command", "option", "delete"}, {"ctrl", "alt", "delete"}},
        {{" RETURN "}, {"enter"}, {"enter"}},
        {{"ArrowUp"}, {"up"}, {"up"}},
        {{"escape"}, {"esc"}, {"esc"}},
        {{"F5"}, {"f5"}, {"f5"}},
        {{"enter", "enter"}, {"enter", "enter"}, {"enter", "enter"}},
        {{"meta", "PageDown"}, {"command", "pagedown"}, {"win", "pagedown"}},
    };
    for (const auto& c : cases) {
        dc::set_platform_for_tests("darwin");
        EXPECT_EQ(dc::normalize_press_keys(c.given), c.mac);
        dc::set_platform_for_tests("linux");
        EXPECT_EQ(dc::normalize_press_keys(c.given), c.other);
        dc::set_platform_for_tests("win32");
        EXPECT_EQ(dc::normalize_press_keys(c.given), c.other);
    }
}

TEST_F(DeskFixture, TypingPastesAndTypesKeyByKeyOnlyWhenThePasteFails) {
    V pasted;
    dc::set_text_injector_for_tests([&](const std::string& t) {
        pasted.push_back(t);
        return t != "fail";
    });
    EXPECT_FALSE(dc::_type_text(""));
    EXPECT_TRUE(dc::_type_text("héllo 世界"));
    EXPECT_TRUE(dc::_type_text("fail"));
    EXPECT_EQ(pasted, (V{"héllo 世界", "fail"}));
    EXPECT_EQ(screen->log, (V{"type fail"}));
}

TEST_F(DeskFixture, TheHorizontalWheelOnWindowsSendsOneInputRecord) {
    namespace win = platform::win_api;
    win::standin_set_monitors({});
    dc::_hscroll_win32(0);
    EXPECT_TRUE(win::standin_sent_inputs().empty());
    dc::_hscroll_win32(120);
    dc::_hscroll_win32(-240);
    const auto sent = win::standin_sent_inputs();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].size, 40);
    EXPECT_EQ(sent[0].input.type, 0u);
    EXPECT_EQ(sent[0].input.u.mi.dwFlags, 0x1000u);
    EXPECT_EQ(sent[0].input.u.mi.mouseData, 0x78u);
    EXPECT_EQ(sent[1].input.u.mi.mouseData, 0xFFFFFF10u);
}

// A wheel message holds 16 signed bits: beyond 273 notches the amount goes
// as several records, each within that range and all the same way.
TEST_F(DeskFixture, ALongHorizontalWheelOnWindowsGoesAsSeveralRecords) {
    namespace win = platform::win_api;
    win::standin_set_monitors({});
    dc::_hscroll_win32(273 * 120);
    dc::_hscroll_win32(300 * 120);
    dc::_hscroll_win32(-274 * 120);
    std::vector<std::int32_t> amounts;
    for (const auto& s : win::standin_sent_inputs()) {
        EXPECT_EQ(s.input.u.mi.dwFlags, 0x1000u);
        amounts.push_back(static_cast<std::int32_t>(s.input.u.mi.mouseData));
    }
    EXPECT_EQ(amounts, (std::vector<std::int32_t>{32760, 32760, 3240, -32760, -120}));
}

}  // namespace
}  // namespace zephra::test

#include "app/data/paths.h"
#include "app/data/user_options.h"
#include "app/diag/span_clock.h"
#include "support/developer_mode.h"
#include "support/temp_home.h"

#include <regex>

namespace zephra::test {
namespace {

TEST_F(DeskFixture, CapturesAndActionsWriteTheirTimingEvents) {
    use_test_developer_secret();
    write_developer_code();
    user_options::reset_developer_mode_cache_for_tests();
    paths::set_current_user("alice", std::string("U1"));
    const auto path = span_clock().start("turn");
    ASSERT_TRUE(path);
    capture();
    capture(std::nullopt, 720);
    dc::execute_action(act({{"type", "click"}, {"x", 1}, {"y", 1}}));
    EXPECT_THROW(dc::execute_action(act({{"type", "bogus"}})), std::invalid_argument);
    span_clock().end();
    const std::string log = read_file(*path);
    for (const char* line : {R"(screenshot_start\s+target=1280x720\n)", R"(screenshot_end\s+size=1280x720  bytes_kb=\d+\n)",
                             R"(screenshot_start\s+target=nativex720\n)", R"(screenshot_end\s+size=1920x720  bytes_kb=\d+\n)",
                             R"(action_start\s+tool=desk_control  type=click\n)", R"(action_end\s+tool=desk_control  type=click\n)",
                             R"(action_start\s+tool=desk_control  type=bogus\n)", R"(action_end\s+tool=desk_control  type=bogus\n)"})
        EXPECT_TRUE(std::regex_search(log, std::regex(line))) << line << "\n" << log;
}

}  // namespace
}  // namespace zephra::test
