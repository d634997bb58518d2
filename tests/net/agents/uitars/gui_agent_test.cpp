// A GUI-agent turn end to end against a fake OpenAI-compatible model server
// on loopback: requests as sent, replies parsed, actions carried out by the
// operator on a recording input layer, steps shown as desk_control calls.

#include "app/agents/history_keeper.h"
#include "app/agents/uitars/agent.h"
#include "app/agents/uitars/prompts.h"
#include "app/agents/uitars/gui_task.h"
#include "app/agents/uitars/model_input.h"
#include "support/fake_backend.h"
#include "support/recording_pointer_lib.h"
#include "support/temp_home.h"

#include <QByteArray>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

namespace zephra::agents::uitars {
namespace {

using test::FakeBackend;
using test::RecordingLib;
using test::Reply;

Reply completion(const std::string& content) {
    nlohmann::ordered_json choice = {{"index", 0}, {"finish_reason", "stop"}};
    choice["message"] = {{"role", "assistant"}, {"content", content}};
    nlohmann::ordered_json body = {{"id", "cmpl-1"}};
    body["choices"] = nlohmann::ordered_json::array({choice});
    body["usage"] = {{"prompt_tokens", 1200}, {"completion_tokens", 30}};
    return Reply::json(200, body);
}

struct Event {
    std::string kind;
    std::string text;
};

class GuiAgentTurn : public ::testing::Test {
protected:
    FakeBackend fake;
    std::shared_ptr<RecordingLib> lib = std::make_shared<RecordingLib>();

    void SetUp() override {
        lib->area = QRect(0, 0, 1920, 1080);
        lib->capture = QSize(1920, 1080);
        fake.start();
        set_uitars_base_url_for_tests(fake.url() + "/v1");
        set_operator_maker_for_tests([this](bool show) {
            return std::make_shared<PointerDriverOperator>(show, 500, lib);
        });
        for (const char* v : {"UITARS_AGENT_MODEL", "UITARS_AGENT_FAMILY", "UITARS_MAX_STEPS", "UITARS_NO_DOWNSCALE",
                              "UITARS_INLINE_IMAGES", "UITARS_SHOW_MARKER", "UITARS_FAMILY", "UITARS_DUMP_DIR",
                              "UITARS_IMAGE_SCALE", "UITARS_TEMPERATURE"})
            unsetenv(v);
    }
    void TearDown() override {
        set_uitars_base_url_for_tests(std::nullopt);
        set_operator_maker_for_tests(nullptr);
    }

    void replies(std::vector<Reply> r) { fake.on("POST", "/v1/chat/completions", std::move(r)); }

    std::vector<Event> turn(UITarsAgent& agent, const std::string& task, StopCheck stop = {},
                            std::shared_ptr<HistoryKeeper> keeper = nullptr) {
        std::vector<Event> events;
        const Json messages = Json::array({Json{{"role", "user"}, {"content", task}}});
        agent.stream_chat(messages, [&](const StreamEvent& e) { events.push_back({std::string(to_string(e.type)), e.text()}); },
                          stop, keeper, Json{{"role", "user"}, {"content", task}});
        return events;
    }

    static std::vector<std::string> kinds(const std::vector<Event>& events) {
        std::vector<std::string> k;
        for (const auto& e : events) k.push_back(e.kind);
        return k;
    }
};

TEST_F(GuiAgentTurn, ClickThenFinishRunsThroughTheModelServer) {
    replies({completion("Thought: open the menu\nAction: click(start_box='<|box_start|>(500,400)<|box_end|>')"),
             completion("Thought: done\nAction: finished(content='All done')")});
    UITarsAgent agent("ui-tars-4090");
    auto keeper = std::make_shared<HistoryKeeper>();
    const auto events = turn(agent, "Open the menu", {}, keeper);

    EXPECT_EQ(kinds(events), (std::vector<std::string>{"DESK_CONTROL_ACTIVE", "TOOL_USE_START", "TOOL_USE_DONE",
                                                       "TOOL_RESULT", "TOOL_USE_START", "TOOL_USE_DONE", "TOOL_RESULT",
                                                       "DESK_CONTROL_INACTIVE", "FINAL"}));
    // 1920x1080 fitted into 1280x720, then the 1.5 resize: 1288x728 sent.
    EXPECT_EQ(events[2].text,
              R"J({"id": "uitars_step_0", "name": "desk_control", "input_json": "{\"step\": 0, \"thought\": \"open the menu\", \"action\": \"click(745, 593)\"}"})J");
    EXPECT_EQ(events[3].text,
              "{\"id\": \"uitars_step_0\", \"name\": \"desk_control\", \"result\": \"\u7b2c 0 \u6b65\uff1a\u5df2\u6267\u884c "
              "click(745, 593)\uff0c\u5df2\u622a\u56fe\u3002\"}");
    EXPECT_EQ(events.back().text, "All done");
    EXPECT_EQ(agent.last_status, "end");
    EXPECT_EQ(std::count(lib->calls.begin(), lib->calls.end(), "move 745,593"), 1);
    EXPECT_NE(std::find(lib->calls.begin(), lib->calls.end(), "down left"), lib->calls.end());
    EXPECT_EQ(keeper->count(), 2u);

    const auto reqs = fake.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].header("authorization"), "Bearer tst4090k");
    const Json body = reqs[0].json();
    EXPECT_EQ(body["model"], "ui-tars");
    EXPECT_EQ(body["max_tokens"], 65535);
    EXPECT_EQ(body["top_p"], 0.7);
    EXPECT_EQ(body["messages"][0]["role"], "system");
    EXPECT_EQ(body["messages"][0]["content"], SYSTEM_PROMPT_V1_5 + "Open the menu");
    const std::string url = body["messages"][1]["content"][0]["image_url"]["url"];
    ASSERT_TRUE(url.starts_with("data:image/jpeg;base64,"));
    QImage sent;
    ASSERT_TRUE(sent.loadFromData(QByteArray::fromBase64(QByteArray::fromStdString(url.substr(23))), "JPEG"));
    EXPECT_EQ(sent.size(), QSize(1288, 728));
    // The second request carries the first answer and both screenshots.
    const Json second = reqs[1].json()["messages"];
    ASSERT_EQ(second.size(), 4u);
    EXPECT_EQ(second[2]["role"], "assistant");
    EXPECT_EQ(second[2]["content"], "Thought: open the menu\nAction: click(start_box='<|box_start|>(500,400)<|box_end|>')");
}

TEST_F(GuiAgentTurn, StepLimitEndsTheRunWithItsAnswer) {
    setenv("UITARS_MAX_STEPS", " 2 ", 1);
    replies({completion("Action: wait()"), completion("Thought: again\nAction: wait()")});
    UITarsAgent agent("ui-tars-A100");
    const auto events = turn(agent, "Wait for it");
    EXPECT_EQ(events.back().kind, "FINAL");
    EXPECT_EQ(events.back().text, "\u5df2\u8fbe\u5230\u6700\u5927\u6b65\u6570\u4ecd\u672a\u5b8c\u6210\u4efb\u52a1\uff0c\u5df2\u505c\u6b62\u3002");
    const auto k = kinds(events);
    EXPECT_EQ(std::count(k.begin(), k.end(), "TOOL_RESULT"), 2);
    // "wait" is no real desktop action: no indicator.
    EXPECT_EQ(std::count(k.begin(), k.end(), "DESK_CONTROL_ACTIVE"), 0);
    EXPECT_EQ(fake.requests()[0].header("authorization"), "Bearer tstA100k");
    setenv("UITARS_MAX_STEPS", "many", 1);
    EXPECT_THROW(UITarsAgent("ui-tars-A100"), std::invalid_argument);
    unsetenv("UITARS_MAX_STEPS");
}

TEST_F(GuiAgentTurn, StopEndsTheTurnWithoutAnAnswer) {
    replies({completion("Action: click(start_box='(10,10)')"), completion("Action: click(start_box='(20,20)')")});
    UITarsAgent agent("ui-tars-4090");
    int results = 0;
    std::vector<Event> events;
    agent.stream_chat(Json::array(), [&](const StreamEvent& e) { events.push_back({std::string(to_string(e.type)), e.text()}); if (e.type == StreamEvent::TOOL_RESULT) ++results; },
                      [&] { return results >= 1; }, nullptr, Json{{"role", "user"}, {"content", "Click around"}});
    ASSERT_FALSE(events.empty());
    EXPECT_NE(events.back().kind, "FINAL");
    EXPECT_EQ(agent.last_status, "user_stop");
}

TEST_F(GuiAgentTurn, NoTaskTextIsOneError) {
    UITarsAgent agent;
    std::vector<Event> events;
    agent.stream_chat(Json::array({Json{{"role", "user"}, {"content", "  "}}}),
                      [&](const StreamEvent& e) { events.push_back({std::string(to_string(e.type)), e.text()}); });
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, "ERROR");
    EXPECT_EQ(events[0].text, "\u6ca1\u6709\u53ef\u6267\u884c\u7684\u4efb\u52a1\u6587\u672c\u3002");
    EXPECT_TRUE(fake.requests().empty());
}

TEST_F(GuiAgentTurn, ABadSamplingSettingFailsTheRun) {
    setenv("UITARS_TEMPERATURE", "warm", 1);
    UITarsAgent agent;
    const auto events = turn(agent, "Anything");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, "ERROR");
    EXPECT_TRUE(events[0].text.starts_with("ValueError: could not convert string to float")) << events[0].text;
    unsetenv("UITARS_TEMPERATURE");
}

GUIAgentModelOptions options_for(const FakeBackend& fake) {
    GUIAgentModelOptions o;
    o.base_url = fake.url() + "/v1";
    o.api_key = "k";
    o.model_name = "ui-tars";
    o.family = "ui-tars-1.0";
    o.max_retries = 0;
    return o;
}

TEST_F(GuiAgentTurn, AStopDuringTheModelCallSkipsThatStepsActions) {
    Reply slow = completion("Action: click(start_box='(500,500)')");
    slow.delay = std::chrono::milliseconds(600);
    replies({slow});
    auto op = std::make_shared<PointerDriverOperator>(false, 500, lib);
    GUIAgent gui(std::make_shared<GUIAgentModel>(options_for(fake)), op, GUIAgent::Options{});
    std::thread stopper([&] {
        while (fake.requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        gui.stop();
    });
    const RunResult res = gui.run("Click the middle");
    stopper.join();
    EXPECT_EQ(res.status, "user_stop");
    EXPECT_TRUE(lib->calls.empty());
}

TEST_F(GuiAgentTurn, HeldKeysAreReleasedWhenTheRunEnds) {
    replies({completion("Action: press(key='shift')"), completion("Action: call_user()")});
    std::vector<double> pauses;
    GUIAgent::Options options;
    options.sleep = [&](double s) { pauses.push_back(s); };
    auto op = std::make_shared<PointerDriverOperator>(false, 500, lib);
    GUIAgent gui(std::make_shared<GUIAgentModel>(options_for(fake)), op, options);
    EXPECT_EQ(gui.run("Hold shift").status, "call_user");
    EXPECT_EQ(lib->calls, (std::vector<std::string>{"keydown shift", "keyup shift"}));
    EXPECT_EQ(pauses, std::vector<double>{0.05});
}

TEST_F(GuiAgentTurn, RecordsWithoutTargetAreNotExecutedAndLimitsEndTheRun) {
    // A click without a point beside a wait: the wait counts, the click is not acted on.
    replies({completion("Action: click(start_box='(nan,1)')\n\nwait()"), completion("Action: hotkey(key='')"),
             completion("Action: hotkey(key='')"), completion("Thought: x\nAction: hotkey(key='')")});
    GUIAgent::Options options;
    options.sleep = [](double) {};
    std::vector<StepReport> reports;
    options.on_step = [&](const StepReport& r) { reports.push_back(r); };
    auto op = std::make_shared<PointerDriverOperator>(false, 500, lib);
    GUIAgent gui(std::make_shared<GUIAgentModel>(options_for(fake)), op, options);
    const RunResult res = gui.run("Try");
    EXPECT_EQ(res.status, "no_action");
    EXPECT_TRUE(lib->calls.empty());
    ASSERT_EQ(reports.size(), 4u);
    EXPECT_TRUE(reports[0].executed);
    EXPECT_TRUE(reports[3].is_noop);
    EXPECT_EQ(res.conversations.back()["value"], "ERROR: no_action");
}

// A reply nested 20,000 deep (a degenerate model, or whoever answers in the
// grounding host's place) ends the call normally with the argument as text.
TEST_F(GuiAgentTurn, ADeeplyNestedReplyIsParsedWithoutRecursingThroughIt) {
    const std::string deep = std::string(20000, '[') + "1" + std::string(20000, ']');
    replies({completion("Thought: t\nAction: click(start_box=" + deep + ")"),
             completion("Thought: t\nAction: click(_pos='a', 'b')")});
    GUIAgentModelOptions o = options_for(fake);
    o.family = "ui-tars-1.5";
    const GUIAgentModel model(o);
    const Json messages = Json::array({Json{{"role", "user"}, {"content", "Click"}}});
    ModelResult r = model.invoke(messages, ImageSize{1000, 1000}, {1000, 1000}, 1.0);
    ASSERT_EQ(r.parsed.size(), 1u);
    EXPECT_EQ(r.parsed[0].action_type, "click");
    EXPECT_EQ(r.parsed[0].action_inputs["start_box"], deep);
    EXPECT_FALSE(r.parsed[0].start_coords);
    // A keyword spelled "_pos" beside a positional piece is no error either.
    r = model.invoke(messages, ImageSize{1000, 1000}, {1000, 1000}, 1.0);
    ASSERT_EQ(r.parsed.size(), 1u);
    EXPECT_EQ(r.parsed[0].action_type, "click");
}

TEST_F(GuiAgentTurn, RunGuiTaskDumpsWhatTheServerReceived) {
    test::TempDir dumps;
    setenv("UITARS_DUMP_DIR", dumps.path().c_str(), 1);
    setenv("UITARS_SHOW_MARKER", "no", 1);
    replies({completion("Action: click(start_box='(100,100)')"), completion("Action: finished()")});
    testing::internal::CaptureStdout();
    const GuiTaskResult r = run_gui_task("  Click the corner ");
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(r.status, "end");
    EXPECT_FALSE(r.screenshot_url);
    EXPECT_NE(out.find("[uitars] couldn't capture/upload final screenshot: "), std::string::npos);
    EXPECT_NE(out.find("[uitars] dumping per-step screenshots to " + dumps.path().string()), std::string::npos);

    std::vector<std::filesystem::path> folders(std::filesystem::directory_iterator(dumps.path()), {});
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_EQ(folders[0].filename().string().size(), 15u);  // yyyyMMdd_HHmmss
    const auto reqs = fake.requests();
    ASSERT_EQ(reqs.size(), 2u);
    for (int step = 0; step < 2; ++step) {
        // 1920x1080 at the default scale 0.5, then the 1.5 resize.
        const auto file = folders[0] / dump_file_name(step, {952, 532}, {1920, 1080});
        ASSERT_TRUE(std::filesystem::exists(file)) << file;
        const Json msgs = reqs[step].json()["messages"];
        const std::string url = msgs.back()["content"][0]["image_url"]["url"];
        const std::string sent = QByteArray::fromBase64(QByteArray::fromStdString(url.substr(23))).toStdString();
        EXPECT_EQ(test::read_file(file), sent);
    }
    EXPECT_EQ(reqs[0].json()["model"], "ui-tars");
    EXPECT_EQ(reqs[0].header("authorization"), "Bearer tstkey00");

    EXPECT_EQ(run_gui_task("   ").status, "no_op");
    setenv("UITARS_MAX_STEPS", "lots", 1);
    EXPECT_THROW(run_gui_task("x"), std::invalid_argument);
    unsetenv("UITARS_MAX_STEPS");
}

TEST(GuiAgentFiles, DumpNamesAndTexts) {
    EXPECT_EQ(dump_file_name(7, {1280, 720}, {2560, 1440}), "step_007_1280x720_from_2560x1440.jpg");
    EXPECT_TRUE(dump_file_name(1234, {1, 1}, {1, 1}).starts_with("step_1234_"));
    EXPECT_EQ(_summary_for("running", std::nullopt), "\u5df2\u7ed3\u675f\uff08\u72b6\u6001\uff1arunning\uff09\u3002");
    EXPECT_EQ(_summary_for(std::nullopt, std::nullopt), "\u5df2\u7ed3\u675f\uff08\u72b6\u6001\uff1aNone\uff09\u3002");
    GuiAction drag;
    drag.action_type = "drag";
    drag.start_coords = ScreenPoint{10, 20};
    GuiAction type;
    type.action_type = "type";
    type.action_inputs = {{"content", std::string(35, 'a')}};
    GuiAction bare;
    EXPECT_EQ(_describe_parsed({drag, type, bare}),
              "drag((10, 20)\u2192?), type('" + std::string(30, 'a') + "\u2026'), ?({})");
    EXPECT_EQ(smart_resize(1080, 1920), std::make_pair(1092, 1932));
}

}  // namespace
}  // namespace zephra::agents::uitars
