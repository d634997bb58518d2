// The computer-call branch, the empty-reply retry and the completion check,
// against a desktop-control double.
#include "turn_fixtures.h"

#include "app/agents/image_refs.h"

#include <gtest/gtest.h>

#include <QByteArray>

namespace zephra::test {
namespace {

using agents::HistoryKeeper;
using providers::ComputerCall;

Scripted computer_reply(const std::string& id, const std::vector<std::string>& types, const std::string& text = "") {
    Scripted s = reply(text);
    ComputerCall c;
    c.call_id = id;
    Json actions = Json::array();
    for (const auto& t : types) {
        c.actions.emplace_back(Json{{"type", t}, {"x", 1}, {"y", 2}});
        actions.push_back(Json{{"type", t}});
    }
    s.resp.computer_calls.push_back(c);
    s.resp.raw_output.push_back(Json{{"type", "computer_call"}, {"call_id", id}, {"actions", actions}});
    return s;
}

class DeskBranch : public ::testing::Test {
protected:
    void SetUp() override {
        tools::ToolRegistry::reset_for_tests(std::vector<std::string>{});
        desk = std::make_shared<FakeDesk>();
        desk->capture_b64 = QByteArray::fromStdString(make_png(16, 9)).toBase64().toStdString();
        agents::set_desk_control(desk);
        provider = std::make_shared<ScriptedProvider>();
    }
    void TearDown() override {
        ::unsetenv("OVIK_INLINE_IMAGES");
        agents::reset_image_ref_hooks();
        agents::set_desk_control(nullptr);
        agents::set_finish_judge_switch_for_tests(std::nullopt);
        tools::ToolRegistry::reset_for_tests();
    }
    EventLog run() {
        TestAgent agent(provider, /*computer=*/true);
        history = std::make_shared<HistoryKeeper>();
        EventLog log;
        testing::internal::CaptureStdout();
        const Json go = {{"role", "user"}, {"content", "go"}};
        agent.stream_chat(Json::array({go}), log.sink(), {}, history, go);
        console = testing::internal::GetCapturedStdout();
        return log;
    }
    std::shared_ptr<FakeDesk> desk;
    std::shared_ptr<ScriptedProvider> provider;
    std::shared_ptr<HistoryKeeper> history;
    std::string console;
};

TEST_F(DeskBranch, PointerActionsAreBracketedAndPacedThenAnsweredWithAScreenshot) {
    provider->script.push_back(computer_reply("cc1", {"click", "type", "click"}));
    provider->script.push_back(reply("done"));
    auto log = run();
    std::vector<std::string> seq;
    for (const auto& e : log.events) {
        std::string k(providers::to_string(e.type));
        if (e.type == StreamEvent::MOUSE_ACTION_ACTIVE || e.type == StreamEvent::MOUSE_ACTION_INACTIVE)
            k += ":" + e.data.get<std::string>();
        seq.push_back(k);
    }
    EXPECT_EQ(seq, (std::vector<std::string>{"DESK_CONTROL_ACTIVE", "TOOL_USE_START", "TOOL_USE_DONE",
                                             "MOUSE_ACTION_ACTIVE:click", "MOUSE_ACTION_INACTIVE:click",
                                             "MOUSE_ACTION_ACTIVE:click", "MOUSE_ACTION_INACTIVE:click", "TOOL_RESULT",
                                             "TEXT_DELTA", "TEXT_DELTA", "DESK_CONTROL_INACTIVE", "FINAL"}));
    EXPECT_EQ(desk->log, (std::vector<std::string>{"pause 0.05", "exec click", "pause 0.1", "exec type", "pause 0.1",
                                                   "pause 0.05", "exec click", "pause 1", "capture 1280x720"}));
    const auto result = log.of(StreamEvent::TOOL_RESULT).at(0).data;
    EXPECT_EQ(result, (Json{{"id", "cc1"}, {"name", "desk_control"}, {"result", "Step 1: actions executed, screenshot captured."}}));
    EXPECT_EQ(log.events[2].data["input_json"], "{\"step\": 1, \"actions\": \"click; type; click\"}");
    // The history answers the call with the screenshot reference.
    const Json out = *history->items().at(2);
    EXPECT_EQ(out["type"], "computer_call_output");
    EXPECT_EQ(out["output"]["image_url"].get<std::string>().rfind("data:image/webp;base64,", 0), 0u);
    EXPECT_NE(console.find("[Screenshot] inline data:URI ("), std::string::npos);
    EXPECT_NE(console.find("\x1b[34m[Computer] step 1: click; type; click\x1b[0m"), std::string::npos);
}

TEST_F(DeskBranch, ScreenshotOnlyCallDoesNotSwitchDesktopModeOn) {
    provider->script.push_back(computer_reply("cc1", {"screenshot"}));
    provider->script.push_back(reply("seen"));
    auto log = run();
    EXPECT_TRUE(log.of(StreamEvent::DESK_CONTROL_ACTIVE).empty());
    EXPECT_TRUE(log.of(StreamEvent::MOUSE_ACTION_ACTIVE).empty());
    EXPECT_EQ(log.of(StreamEvent::TOOL_RESULT).size(), 1u);
    EXPECT_EQ(log.events.back().data, "seen");
}

TEST_F(DeskBranch, FailedActionEndsTheTurnWithItsErrorAndTheReplyText) {
    desk->fail_type = "warp";
    provider->script.push_back(computer_reply("cc1", {"click", "warp", "click"}, "trying"));
    auto log = run();
    const auto results = log.of(StreamEvent::TOOL_RESULT);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].data["result"], "Action execution error: Unsupported action type: warp");
    EXPECT_EQ(log.events.back().type, StreamEvent::FINAL);
    EXPECT_EQ(log.events.back().data, "trying");
    EXPECT_EQ(provider->calls.load(), 1);
    // The remaining action was skipped; the failed call has no output.
    EXPECT_EQ(desk->log.back(), "exec warp");
    EXPECT_EQ(history->items().back()->value("type", ""), "computer_call");
}

TEST_F(DeskBranch, UploadedScreenshotAnswersTheCallAndAFailedUploadReachesTheCaller) {
    ::setenv("OVIK_INLINE_IMAGES", "off", 1);
    std::vector<std::string> names;
    bool fail = false;
    agents::image_ref_hooks().upload_file = [&](const std::string&, const std::string& name, const std::string&) {
        names.push_back(name);
        if (fail) throw std::runtime_error("502 error");
        return std::string("https://cdn/shot-1.webp");
    };
    provider->script.push_back(computer_reply("cc1", {"click"}));
    provider->script.push_back(reply("done"));
    auto log = run();
    EXPECT_EQ(names, (std::vector<std::string>{"screenshot.webp"}));
    EXPECT_EQ(history->items().at(2)->at("output").at("image_url"), "https://cdn/shot-1.webp");
    EXPECT_NE(console.find("[Screenshot] Uploaded: https://cdn/shot-1.webp"), std::string::npos);

    // A failed upload ends the turn: the failure reaches the caller, the call
    // gets no answer and no further model call is made.
    fail = true;
    provider = std::make_shared<ScriptedProvider>();
    provider->script.push_back(computer_reply("cc2", {"click"}));
    TestAgent agent(provider, /*computer=*/true);
    history = std::make_shared<HistoryKeeper>();
    EventLog events;
    const Json go = {{"role", "user"}, {"content", "go"}};
    testing::internal::CaptureStdout();
    std::string error;
    try {
        agent.stream_chat(Json::array({go}), events.sink(), {}, history, go);
    } catch (const std::runtime_error& e) {
        error = e.what();
    }
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(error, "502 error");
    EXPECT_TRUE(events.of(StreamEvent::TOOL_RESULT).empty());
    EXPECT_TRUE(events.of(StreamEvent::FINAL).empty());
    EXPECT_EQ(provider->calls.load(), 1);
    EXPECT_EQ(history->items().back()->value("type", ""), "computer_call");
}

TEST_F(DeskBranch, FailSafeStopsWithItsNotice) {
    struct Corner final : FakeDesk {
        void execute_action(const agents::ActionProxy&) override { throw agents::DeskFailSafe("XTest"); }
    };
    auto corner = std::make_shared<Corner>();
    corner->capture_b64 = desk->capture_b64;
    agents::set_desk_control(corner);
    provider->script.push_back(computer_reply("cc1", {"move"}));
    auto log = run();
    EXPECT_EQ(log.of(StreamEvent::TOOL_RESULT).at(0).data["result"],
              "Stopped: XTest fail-safe triggered (mouse reached a screen corner).");
}

TEST_F(DeskBranch, ComputerCallRunsBeforeFunctionCallsButOutputsFollowTheReply) {
    std::vector<std::string> order;
    tools::ToolRegistry::register_tool(std::make_shared<FnTool>("alpha", [&](const Json&, tools::SharedToolState*) -> tools::ToolResult {
        order.push_back("alpha");
        return "a";
    }));
    Scripted s = reply("");
    s.resp.tool_calls.push_back({"A", "alpha", "{}"});
    s.resp.raw_output.push_back(call_item("A", "alpha", "{}"));
    Scripted c = computer_reply("C", {"click"});
    s.resp.computer_calls = c.resp.computer_calls;
    s.resp.raw_output.push_back(c.resp.raw_output.back());
    provider->script.push_back(s);
    provider->script.push_back(reply("ok"));
    auto log = run();
    const auto results = log.of(StreamEvent::TOOL_RESULT);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].data["id"], "C");
    EXPECT_EQ(results[1].data["id"], "A");
    std::vector<std::string> types;
    for (const auto& it : history->items()) types.push_back(it->value("type", it->value("role", "")));
    EXPECT_EQ(types, (std::vector<std::string>{"user", "function_call", "computer_call", "function_call_output",
                                               "computer_call_output", "message"}));
}

TEST_F(DeskBranch, ThreeEmptyRepliesGiveTwoRetriesThenAnEmptyFinal) {
    for (int i = 0; i < 3; ++i) provider->script.push_back(reply(""));
    auto log = run();
    EXPECT_EQ(provider->calls.load(), 3);
    ASSERT_EQ(log.kinds(), (std::vector<std::string>{"FINAL"}));
    EXPECT_EQ(log.events[0].data, "");
    // Each retry wrote the empty reply and the nudge.
    int nudges = 0;
    for (const auto& it : history->items())
        if (it->value("content", Json()) == "Continue the task using GUI actions now. Use the computer tool to perform actions.")
            ++nudges;
    EXPECT_EQ(nudges, 2);
}

TEST_F(DeskBranch, EmptyRetryUsesContinuationWhenTheProviderOffersIt) {
    provider->continuation = true;
    Scripted first = reply("");
    first.resp.id = "r-1";
    provider->script.push_back(first);
    provider->script.push_back(reply("now acting"));
    auto log = run();
    ASSERT_EQ(provider->requests.size(), 2u);
    EXPECT_EQ(provider->requests[1].previous_response_id, "r-1");
    EXPECT_EQ(provider->requests[1].input_msgs,
              Json::parse(R"([{"role":"user","content":"Continue the task using GUI actions now. Return computer_call actions instead of conversational text."}])"));
    EXPECT_EQ(log.events.back().data, "now acting");
}

TEST_F(DeskBranch, CompletionCheck) {
    struct Case {
        std::string verdict;
        bool retried;
    };
    const std::vector<Case> cases = {
        {R"({"completed": false, "needs_user": false, "feedback": ""})", false},
        {R"({"completed": false, "needs_user": true, "feedback": "log in"})", false},
        {R"({"completed": true, "feedback": "x"})", false},
        {R"({"completed": false, "needs_user": false, "feedback": "save the file"})", true},
        {"not json at all", false},
    };
    agents::set_finish_judge_switch_for_tests(true);
    for (const auto& c : cases) {
        provider = std::make_shared<ScriptedProvider>();
        provider->script.push_back(computer_reply("cc1", {"click"}));
        provider->script.push_back(reply("finished"));
        provider->script.push_back(reply("really finished"));
        provider->one_shot_replies.push_back(c.verdict);
        auto log = run();
        // After a rejected finish the next answer is checked again (no verdict
        // scripted: the check fails and the answer stands).
        EXPECT_EQ(provider->one_shots.size(), c.retried ? 2u : 1u) << c.verdict;
        EXPECT_EQ(provider->calls.load(), c.retried ? 3 : 2) << c.verdict;
        EXPECT_EQ(log.events.back().data, c.retried ? "really finished" : "finished") << c.verdict;
        if (c.retried) {
            const auto results = log.of(StreamEvent::TOOL_RESULT);
            EXPECT_EQ(results.back().data,
                      (Json{{"id", "completion_check"}, {"name", "completion_check"}, {"result", "[未完成] save the file"}}));
            bool asked = false;
            for (const auto& it : history->items())
                asked = asked || it->value("content", Json()) ==
                                     "经检查，任务尚未完成。\n\n未完成的部分：save the file\n\n请继续执行，直到任务真正完成。";
            EXPECT_TRUE(asked);
        }
        // The reply the check saw is written once.
        int finished = 0;
        for (const auto& it : history->items())
            if (it->value("type", "") == "message" && (*it)["content"][0]["text"] == "finished") ++finished;
        EXPECT_EQ(finished, 1) << c.verdict;
    }
}

}  // namespace
}  // namespace zephra::test
