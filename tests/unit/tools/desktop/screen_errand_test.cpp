// screen_errand without a model: the line grammar, the direct actions on a
// scripted desktop, the runner's events and pauses, Stop, and the report.

#include <gtest/gtest.h>

#include "app/tools/desktop/screen_errand.h"
#include "app/utils/error_kind.h"
#include "support/scripted_errand_desk.h"

#include <cstdlib>

using namespace zephra;
using namespace zephra::tools;
using zephra::test::ScriptedDesk;

namespace {

struct ErrandRun {
    std::shared_ptr<ScriptedDesk> desk = std::make_shared<ScriptedDesk>();
    std::vector<Json> events;
    bool stop = false;

    std::unique_ptr<ScriptRunner> go(const std::string& script) {
        auto r = std::make_unique<ScriptRunner>(
            script, [this](const Json& e) { events.push_back(e); }, [this] { return stop; }, desk);
        r->run();
        return r;
    }
};

// The failure message of one direct line ("" when it succeeded).
std::string line_error(ScriptedDesk& desk, const std::string& name, const std::string& args) {
    try {
        _exec_action(name, args, desk);
        return "";
    } catch (const std::exception& e) {
        return error_text(e);
    }
}

}  // namespace

TEST(ScreenErrandGrammar, ParseArgsTable) {
    using V = std::vector<std::string>;
    EXPECT_EQ(_parse_args(""), V{});
    EXPECT_EQ(_parse_args("  "), V{});
    EXPECT_EQ(_parse_args(R"("a, b", c)"), (V{R"("a, b")", "c"}));
    EXPECT_EQ(_parse_args("f(a, b), c"), (V{"f(a, b)", "c"}));
    EXPECT_EQ(_parse_args("a,,b"), (V{"a", "", "b"}));
    EXPECT_EQ(_parse_args("a), b"), (V{"a), b"}));
    EXPECT_EQ(_parse_args(R"('a\', b)"), (V{R"('a\')", "b"}));
    EXPECT_EQ(_parse_args("'a, b, c"), (V{"'a, b, c"}));
    EXPECT_EQ(_parse_args("1,"), (V{"1"}));
    EXPECT_EQ(_parse_args("1, "), (V{"1", ""}));
    EXPECT_EQ(_strip_quotes(R"("a')"), R"("a')");
    EXPECT_EQ(_strip_quotes(R"( "" )"), "");
    EXPECT_EQ(_strip_quotes("\""), "\"");
    EXPECT_EQ(_decode_type_literal(R"(line one\nline two)"), "line one\nline two");
    EXPECT_EQ(_decode_type_literal(R"(C:\temp)"), "C:\temp");
    EXPECT_EQ(_decode_type_literal(R"(C:\\temp)"), R"(C:\temp)");
    EXPECT_EQ(_decode_type_literal(R"(\x41 end\)"), R"(\x41 end\)");
    EXPECT_EQ(_decode_type_literal(R"(\\n)"), R"(\n)");
    EXPECT_EQ(_split_lines("a\r\nb\rc\u2028d\n"), (V{"a", "b", "c", "d"}));
}

TEST(ScreenErrandGrammar, TrailingJudgeLinesAndTheBeforePlan) {
    EXPECT_EQ(_strip_trailing_judge_actions("check_desc(a)\nclick(left, 1, 2)\ncheck_desc(b)\n# note"),
              "check_desc(a)\nclick(left, 1, 2)");
    EXPECT_EQ(_strip_trailing_judge_actions("click(left, 1, 2)\nWAIT_DESC(x)"), "click(left, 1, 2)\nWAIT_DESC(x)");
    EXPECT_EQ(_strip_trailing_judge_actions("wait_desc(a)\n\n# c\ncheck_desc(b)"), "");
    EXPECT_EQ(_strip_trailing_judge_actions("check_desc(x) # note"), "check_desc(x) # note");
    EXPECT_EQ(_compute_capture_before_indices(
                  "click(left, 1, 2)\nwait_desc(a)\nwait_desc(b)\ntype(x)\n# c\n\nwait_desc(c)\nclick(left, 3, 4)"),
              (std::set<int>{0, 3}));
    EXPECT_EQ(_compute_capture_before_indices("no parens\nwait_desc(a)"), (std::set<int>{0}));
}

TEST(ScreenErrandActions, DirectLinesOnTheScriptedDesk) {
    const struct {
        std::string name, args;
        std::vector<std::string> actions;
    } cases[] = {
        {"click", "left, 100, 200", {"click(200,400,left)"}},
        {"click", R"("right", 10, 20)", {"click(20,40,right)"}},
        {"double_click", "5, 6", {"double_click(10,12,left)"}},
        {"drag", "1, 2, 3, 4", {"glide(2,4,0.03)", "down(left)", "glide(6,8,0.03)", "up(left)"}},
        {"scroll", "0, 3", {"vscroll(-360)"}},
        {"scroll", "0, -2, 640, 360", {"glide(1280,720,0.03)", "vscroll(240)"}},
        {"scroll", "2, 0", {"hscroll(2)"}},
        {"scroll", "0, 0", {}},
        {"type", R"("a, b")", {"type(a, b)"}},
        {"type", R"(say \"hi\")", {"type(say \"hi\")"}},
        {"type", "'it's'", {"type(it's)"}},
        {"press", "cmd shift 4", {"chord(cmd+shift+4,0.05)"}},
        {"press", "Return", {"tap(enter)"}},
        {"press", "SEND", {"chord(ctrl+enter,0.05)"}},
        {"press", "ctrl+send", {"chord(ctrl+send,0.05)"}},
        {"wait", "anything, at all", {}},
    };
    for (const auto& c : cases) {
        ScriptedDesk desk;
        EXPECT_EQ(line_error(desk, c.name, c.args), "") << c.name << "(" << c.args << ")";
        EXPECT_EQ(desk.actions(), c.actions) << c.name << "(" << c.args << ")";
    }
    ScriptedDesk waiting;
    _exec_action("wait", "", waiting);
    EXPECT_EQ(waiting.sleeps(), std::vector<std::string>{"sleep(1)"});
}

TEST(ScreenErrandActions, BadLinesFailBeforeTouchingAnything) {
    const struct {
        std::string name, args, error;
    } cases[] = {
        {"click", "left, 10", "ValueError: click expects (BUTTON, x, y); got ['left', '10']"},
        {"click", "left, 10.5, 20", "ValueError: not an integer: '10.5'"},
        {"click", R"(left, "10", 20)", "ValueError: not an integer: '\"10\"'"},
        {"double_click", "5, 5, 5", "ValueError: double_click expects (x, y); got ['5', '5', '5']"},
        {"drag", "1, 2, 3", "ValueError: drag expects (x1, y1, x2, y2); got ['1', '2', '3']"},
        {"scroll", "1", "ValueError: scroll expects (DELTA_X, DELTA_Y) or (DELTA_X, DELTA_Y, X, Y); got ['1']"},
        {"scroll", "1,", "ValueError: scroll expects (DELTA_X, DELTA_Y) or (DELTA_X, DELTA_Y, X, Y); got ['1']"},
        {"scroll", "1, ", "ValueError: not an integer: ''"},
        {"press", "", "ValueError: press expects a key spec"},
        {"press", R"("")", "ValueError: press expects a key spec"},
        {"press", "   ", "ValueError: press expects a key spec"},
        // A key text of separators only leaves no key: a failure, not a silent success.
        {"press", "+", "ValueError: press found no key in '+'"},
        {"press", " + + ", "ValueError: press found no key in '+ +'"},
        {"type", "", "RuntimeError: type failed: could not inject text at focus (0 chars)"},
        {"hover", "1, 2", "ValueError: unsupported action: 'hover'"},
    };
    for (const auto& c : cases) {
        ScriptedDesk desk;
        EXPECT_EQ(line_error(desk, c.name, c.args), c.error) << c.name << "(" << c.args << ")";
        EXPECT_TRUE(desk.actions().empty() || c.name == "type") << c.name;
    }
    ScriptedDesk refusing;
    refusing.type_ok = false;
    EXPECT_EQ(line_error(refusing, "type", R"(a\nb)"),
              "RuntimeError: type failed: could not inject text at focus (3 chars, multiline)");
}

TEST(ScreenErrandActions, SendKeyPerSystem) {
    ScriptedDesk mac;
    mac.os = "darwin";
    mac.inject_mode = "multiline_paste";
    _exec_action("press", "send", mac);
    EXPECT_EQ(mac.actions(), std::vector<std::string>{"post(cmd+enter)"});
    mac.calls.clear();
    mac.inject_mode = "single";
    _exec_action("press", "chat_send", mac);
    EXPECT_EQ(mac.actions(), std::vector<std::string>{"post(enter)"});
    mac.post_ok = false;
    EXPECT_EQ(line_error(mac, "press", "send"), "RuntimeError: press(send) failed: could not post Enter");
    // Any other chord on macOS falls back to the library when the poster refuses it.
    mac.calls.clear();
    _exec_action("press", "ctrl+c", mac);
    EXPECT_EQ(mac.actions(), (std::vector<std::string>{"post(command+c)", "chord(command+c,0.05)"}));

    ScriptedDesk win;
    win.os = "win32";
    _exec_action("scroll", "2, 0", win);
    EXPECT_EQ(win.actions(), std::vector<std::string>{"hscroll_win32(240)"});
}

TEST(ScreenErrandRunner, EventsIndicesPausesAndTheFailingLine) {
    ErrandRun run;
    auto r = run.go("# c\n\nclick(left, 1, 2)\nwait()\nfoo(1)\nclick(left, 3, 4)");
    EXPECT_EQ(r->executed_steps(), (std::vector<std::string>{"click(left, 1, 2)", "wait()", "foo(1)"}));
    EXPECT_EQ(r->fail_idx(), 2);
    EXPECT_EQ(r->fail_msg(), "unknown action 'foo'");
    ASSERT_EQ(run.events.size(), 8u);
    EXPECT_EQ(run.events[0].dump(), R"J({"type":"screen_errand_started"})J");
    EXPECT_EQ(run.events[1].dump(),
              R"J({"type":"screen_errand_step","phase":"begin","index":0,"line":"click(left, 1, 2)","is_mouse":true})J");
    EXPECT_EQ(run.events[2].dump(),
              R"J({"type":"screen_errand_step","phase":"end","index":0,"line":"click(left, 1, 2)","is_mouse":true,"status":"ok","error":null})J");
    EXPECT_EQ(run.events[6].dump(),
              R"J({"type":"screen_errand_step","phase":"end","index":2,"line":"foo(1)","is_mouse":false,"status":"failed","error":"unknown action 'foo'"})J");
    EXPECT_EQ(run.events[7].dump(),
              R"J({"type":"screen_errand_finished","fail_idx":2,"fail_msg":"unknown action 'foo'","total_steps":3})J");
    // 0.2 s after each good line, the 1 s wait, nothing after the failure.
    EXPECT_EQ(run.desk->sleeps(), (std::vector<std::string>{"sleep(0.2)", "sleep(1)", "sleep(0.2)"}));
    EXPECT_EQ(_format_result(r->executed_steps(), r->fail_idx(), r->fail_msg()),
              "screen_errand 执行中断。脚本共 3 行被尝试执行，第 3 步失败，后续未执行的行已跳过。\n\n执行明细：\n"
              "   1. [OK]     click(left, 1, 2)\n   2. [OK]     wait()\n   3. [FAILED] foo(1)   —   unknown action 'foo'");
}

TEST(ScreenErrandRunner, MalformedLinesGetTheirMessageAndRunNothing) {
    const struct {
        std::string line, msg;
    } cases[] = {
        {"click(left, 10, 20) # go", "unrecognized line syntax: 'click(left, 10, 20) # go'"},
        {"Click(left, 10, 20)", "unknown action 'Click'"},
        {"click(left, 10)", "parse error: click expects (BUTTON, x, y); got ['left', '10']"},
        {"click_desc(Save button)", "click_desc expects (BUTTON, DESC); got ['Save button']"},
        {"double_click_desc()", "double_click_desc expects (DESC); got []"},
        {"check_desc(a, b)", "check_desc expects (DESC); got ['a', 'b']"},
        {"press(+)", "parse error: press found no key in '+'"},
        {"press(   )", "parse error: press expects a key spec"},
    };
    for (const auto& c : cases) {
        ErrandRun run;
        auto r = run.go(c.line + "\nclick(left, 5, 5)");
        EXPECT_EQ(r->fail_msg(), c.msg) << c.line;
        EXPECT_EQ(r->fail_idx(), 0) << c.line;
        EXPECT_TRUE(run.desk->actions().empty()) << c.line;
        EXPECT_EQ(run.desk->captures, 0) << c.line;
    }
    ErrandRun spaced;
    spaced.go("click (left, 10, 20)");
    EXPECT_EQ(spaced.desk->actions(), std::vector<std::string>{"click(20,40,left)"});
}

TEST(ScreenErrandRunner, StopEndsTheScriptBeforeItsNextLine) {
    ErrandRun run;
    run.desk->on_call = [&](const std::string& c) {
        if (c == "click(2,2,left)") run.stop = true;
    };
    std::string script;
    for (int i = 1; i <= 50; ++i) script += "click(left, " + std::to_string(i) + ", " + std::to_string(i) + ")\n";
    auto r = run.go(script);
    EXPECT_EQ(run.desk->actions(), std::vector<std::string>{"click(2,2,left)"});
    EXPECT_TRUE(r->stopped());
    EXPECT_EQ(r->executed_steps().size(), 1u);
    EXPECT_EQ(run.events.back().dump(),
              R"J({"type":"screen_errand_finished","fail_idx":null,"fail_msg":null,"total_steps":1,"stopped":true})J");
    EXPECT_EQ(_format_result(r->executed_steps(), r->fail_idx(), r->fail_msg(), true),
              "screen_errand 已被用户停止。脚本共 1 行被尝试执行，后续未执行的行已跳过。\n\n执行明细：\n"
              "   1. [OK]     click(left, 1, 1)");
}

TEST(ScreenErrandRunner, StopDuringAWaitEndsThatLine) {
    ErrandRun run;
    run.desk->on_call = [&](const std::string& c) {
        if (c == "sleep(1)") run.stop = true;
    };
    auto r = run.go("wait()\nclick(left, 1, 1)");
    EXPECT_TRUE(r->stopped());
    EXPECT_EQ(r->fail_msg(), "stopped by the user");
    EXPECT_TRUE(run.desk->actions().empty());
}

TEST(ScreenErrandRunner, AnUnexpectedErrorIsReportedAndTheFinishedEventStillComes) {
    ErrandRun run;
    run.desk->on_call = [](const std::string& c) {
        if (c == "sleep(0.2)") throw std::logic_error("clock broke");
    };
    auto r = run.go("click(left, 1, 1)\nclick(left, 2, 2)");
    EXPECT_EQ(r->fail_msg(), "unexpected runner error: logic_error: clock broke");
    EXPECT_EQ(r->fail_idx(), 0);
    EXPECT_EQ(run.events.back()["type"], "screen_errand_finished");
    EXPECT_EQ(run.events.back()["fail_msg"], "unexpected runner error: logic_error: clock broke");
}

TEST(ScreenErrandRunner, CallbackErrorsAreDropped) {
    auto desk = std::make_shared<ScriptedDesk>();
    ScriptRunner r("click(left, 1, 2)", [](const Json&) { throw std::runtime_error("consumer"); }, {}, desk);
    r.run();
    EXPECT_FALSE(r.fail_msg());
    EXPECT_EQ(desk->actions(), std::vector<std::string>{"click(2,4,left)"});
}

TEST(ScreenErrandRunner, EmptyScriptSendsStartedAndFinishedWithoutPausing) {
    ErrandRun run;
    run.go("  ");
    ASSERT_EQ(run.events.size(), 2u);
    EXPECT_EQ(run.events[1].dump(),
              R"J({"type":"screen_errand_finished","fail_idx":null,"fail_msg":null,"total_steps":0})J");
    EXPECT_TRUE(run.desk->sleeps().empty());
    ErrandRun comments;
    comments.go("# only\n\n# comments");
    EXPECT_EQ(comments.desk->sleeps(), std::vector<std::string>{"sleep(0.5)"});
}

TEST(ScreenErrandTool, SchemaDescriptionAndReport) {
    ScreenErrandTool tool;
    EXPECT_EQ(tool.name(), "screen_errand");
    EXPECT_FALSE(tool.timeout().has_value());
    const Json schema = tool.input_schema();
    EXPECT_EQ(schema["required"], Json::array({"script"}));
    const std::string d = tool.description();
    EXPECT_EQ(d.rfind("All GUI operations on the user's desktop go through this tool \u2014 the main Agent has no direct "
                      "screen control.",
                      0),
              0u);
    EXPECT_NE(d.find("the runner already settles ~0.2s between actions"), std::string::npos);
    EXPECT_NE(d.find("\n\nScreen resolution: 1280x720 pixels. Coordinates are (x, y) integers from the top-left "
                     "corner.\n\n"),
              std::string::npos);
    EXPECT_NE(d.find("scroll(DELTA_X, DELTA_Y, X, Y)        # move cursor to (X, Y) first, then scroll by\n"),
              std::string::npos);

    std::vector<std::string> ten(10, "wait()");
    const std::string report = _format_result(ten, std::nullopt, std::nullopt);
    EXPECT_NE(report.find("\n   1. [OK]     wait()"), std::string::npos);
    EXPECT_NE(report.find("\n  10. [OK]     wait()"), std::string::npos);
    EXPECT_EQ(report.substr(0, report.find('\n')), "screen_errand 执行完成。全部 10 步均已执行成功。");
    EXPECT_EQ(_format_result({"x()"}, 0, std::string()),
              "screen_errand 执行中断。脚本共 1 行被尝试执行，第 1 步失败，后续未执行的行已跳过。\n\n执行明细：\n"
              "   1. [FAILED] x()   —   (unknown error)");
    EXPECT_EQ(_format_result({}, std::nullopt, std::nullopt),
              "screen_errand 执行完成。脚本为空，未执行任何操作（仅返回当前截图）。");
}

TEST(ScreenErrandTool, ExecuteRunsTheScriptAndAttachesTheFinalScreenshot) {
    auto desk = std::make_shared<ScriptedDesk>();
    set_errand_desk(desk);
    ScreenErrandTool tool;
    std::vector<Json> events;
    SharedToolState state;
    state.callback = [&](const Json& e) { events.push_back(e); };
    const ToolResult result = tool.execute({{"script", "click(left, 100, 200)\ncheck_desc(done)"}}, &state);
    ASSERT_TRUE(result.is_array());
    EXPECT_EQ(result[0]["text"],
              "screen_errand 执行完成。全部 1 步均已执行成功。\n\n执行明细：\n   1. [OK]     click(left, 100, 200)\n\n" +
                  NEXT_CALL_REMINDER);
    EXPECT_EQ(result[1]["type"], "image_url");
    EXPECT_EQ(result[1]["image_url"].get<std::string>().rfind("data:image/webp;base64,", 0), 0u);
    EXPECT_EQ(desk->captures, 1);
    EXPECT_EQ(events.front()["type"], "screen_errand_started");
    EXPECT_EQ(events.back()["type"], "screen_errand_finished");

    desk->fail_capture = true;
    const ToolResult text = tool.execute({{"script", 0}}, nullptr);
    ASSERT_TRUE(text.is_string());
    EXPECT_EQ(text.get<std::string>(), "screen_errand 执行完成。脚本为空，未执行任何操作（仅返回当前截图）。\n\n" +
                                           NEXT_CALL_REMINDER + "\n（未能获取当前截图。）");
    EXPECT_THROW(tool.execute({{"script", Json::array({"a"})}}, nullptr), std::invalid_argument);
    set_errand_desk(nullptr);
}
