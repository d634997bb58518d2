// The agent turn loop against a scripted provider and test tools.
#include "turn_fixtures.h"

#include "app/agents/agent_base_p.h"
#include "app/agents/model_ids.h"

#include <gtest/gtest.h>

#include <QByteArray>

#include <condition_variable>
#include <thread>

namespace zephra::test {
namespace {

using agents::HistoryKeeper;
using providers::ToolCall;

class TurnLoop : public ::testing::Test {
protected:
    void SetUp() override { tools::ToolRegistry::reset_for_tests(std::vector<std::string>{}); }
    void TearDown() override {
        tools::ToolRegistry::reset_for_tests();
        agents::set_desk_control(nullptr);
        agents::set_finish_judge_switch_for_tests(std::nullopt);
    }
    void tool(const std::string& name, FnTool::Fn fn) {
        tools::ToolRegistry::register_tool(std::make_shared<FnTool>(name, std::move(fn)));
    }
    // One turn on a fresh conversation with the user message "go".
    EventLog run(TestAgent& agent, const agents::StopCheck& stop = {}) {
        EventLog log;
        if (!history) history = std::make_shared<HistoryKeeper>();
        const Json go = {{"role", "user"}, {"content", "go"}};
        agent.stream_chat(Json::array({go}), log.sink(), stop, history, go);
        return log;
    }
    std::vector<std::string> history_types() const {
        std::vector<std::string> out;
        for (const auto& it : history->items())
            out.push_back(it->contains("type") ? (*it)["type"].get<std::string>() : (*it)["role"].get<std::string>());
        return out;
    }
    std::shared_ptr<HistoryKeeper> history;
};

ToolCall tool_call(const std::string& id, const std::string& name, const std::string& args = "{}") {
    return ToolCall{id, name, args};
}

TEST_F(TurnLoop, PlainAnswerStreamsTextThenFinalAfterTheHistoryWrite) {
    auto provider = std::make_shared<ScriptedProvider>();
    provider->script.push_back(reply("Hello there"));
    TestAgent agent(provider);
    EventLog log;
    history = std::make_shared<HistoryKeeper>();
    std::size_t items_at_final = 0;
    const Json go = {{"role", "user"}, {"content", "go"}};
    agent.stream_chat(Json::array({go}), [&](const StreamEvent& e) {
        log.events.push_back(e);
        if (e.type == StreamEvent::FINAL) items_at_final = history->count();
    }, {}, history, go);
    EXPECT_EQ(log.kinds(), (std::vector<std::string>{"TEXT_DELTA", "TEXT_DELTA", "FINAL"}));
    EXPECT_EQ(log.events.back().data, "Hello there");
    EXPECT_EQ(items_at_final, 2u);
    EXPECT_EQ(provider->requests.at(0).model, "pro");
    EXPECT_FALSE(provider->requests.at(0).previous_response_id.has_value());
}

TEST_F(TurnLoop, EmptyAnswerWithoutComputerToolFinishesWithEmptyText) {
    auto provider = std::make_shared<ScriptedProvider>();
    provider->script.push_back(reply(""));
    TestAgent agent(provider);
    auto log = run(agent);
    ASSERT_EQ(log.kinds(), (std::vector<std::string>{"FINAL"}));
    EXPECT_EQ(log.events.back().data, "");
}

TEST_F(TurnLoop, TwoToolCallsRunInOrderAndTheirOutputsFollowTheReply) {
    std::vector<Json> seen_inputs;
    std::vector<tools::SharedToolState> seen_states;
    tool("alpha", [&](const Json& in, tools::SharedToolState* st) -> tools::ToolResult {
        seen_inputs.push_back(in);
        seen_states.push_back(*st);
        st->callback(Json{{"pct", 50}});
        return Json::parse(R"([{"type":"text","text":"a"},{"type":"image_url","image_url":{"url":"u"}},
                               {"type":"text","text":""},5])");
    });
    tool("beta", [&](const Json& in, tools::SharedToolState*) -> tools::ToolResult {
        seen_inputs.push_back(in);
        return "x";
    });
    auto provider = std::make_shared<ScriptedProvider>();
    Scripted first = reply("Working", {tool_call("A", "alpha", "")}, /*stream_calls=*/true);
    Scripted second = reply("", {tool_call("B", "beta", "{bad")});
    // The reply holds A (streamed) and B (not streamed).
    first.resp.tool_calls.push_back(second.resp.tool_calls[0]);
    first.resp.raw_output.push_back(call_item("B", "beta", "{bad"));
    provider->script.push_back(first);
    provider->script.push_back(reply("All done"));
    TestAgent agent(provider);
    agent.conv_id = "conv-1";
    auto log = run(agent);

    EXPECT_EQ(log.kinds(), (std::vector<std::string>{"TEXT_DELTA", "TEXT_DELTA", "TOOL_USE_START", "TOOL_USE_DONE",
                                                     "TOOL_PROGRESS", "TOOL_RESULT", "TOOL_USE_START", "TOOL_USE_DONE",
                                                     "TOOL_RESULT", "TEXT_DELTA", "TEXT_DELTA", "FINAL"}));
    EXPECT_EQ(log.events[4].data, (Json{{"id", "A"}, {"name", "alpha"}, {"event", Json{{"pct", 50}}}}));
    EXPECT_EQ(log.events[5].data, (Json{{"id", "A"}, {"name", "alpha"}, {"result", "a"}}));
    EXPECT_EQ(log.events[6].data, (Json{{"name", "beta"}, {"id", "B"}}));
    EXPECT_EQ(log.events[7].data, (Json{{"id", "B"}, {"name", "beta"}, {"input_json", "{bad"}}));
    EXPECT_EQ(log.events.back().data, "All done");
    // Arguments "" and "{bad" both reach the tools as empty maps.
    EXPECT_EQ(seen_inputs, (std::vector<Json>{Json::object(), Json::object()}));
    ASSERT_EQ(seen_states.size(), 1u);
    EXPECT_EQ(seen_states[0].call_id, "A");
    EXPECT_EQ(seen_states[0].conv_id, "conv-1");
    EXPECT_FALSE(seen_states[0].should_stop());

    EXPECT_EQ(history_types(), (std::vector<std::string>{"user", "message", "function_call", "function_call",
                                                         "function_call_output", "function_call_output", "message"}));
    const auto items = history->items();
    EXPECT_EQ(*items[4], (Json{{"type", "function_call_output"}, {"call_id", "A"}, {"output", "a"},
                               {"image_urls", Json::array({"u"})}}));
    EXPECT_EQ(*items[5], (Json{{"type", "function_call_output"}, {"call_id", "B"}, {"output", "x"}}));
    // The second call sent the whole history again, outputs included.
    EXPECT_EQ(provider->requests.at(1).input_msgs.size(), 6u);
}

TEST_F(TurnLoop, DesktopModeFollowsScreenErrandSteps) {
    tool("screen_errand", [](const Json&, tools::SharedToolState*) -> tools::ToolResult { return "ok"; });
    tool("other", [](const Json&, tools::SharedToolState*) -> tools::ToolResult { return "ok"; });
    auto provider = std::make_shared<ScriptedProvider>();
    provider->script.push_back(reply("", {tool_call("1", "screen_errand")}));
    provider->script.push_back(reply("", {tool_call("2", "other")}));
    provider->script.push_back(reply("", {tool_call("3", "other")}));
    provider->script.push_back(reply("", {tool_call("4", "other")}));
    provider->script.push_back(reply("", {tool_call("5", "screen_errand")}));
    provider->script.push_back(reply("done"));
    TestAgent agent(provider);
    auto log = run(agent);
    std::vector<std::string> marks;
    for (const auto& e : log.events)
        if (e.type == StreamEvent::DESK_CONTROL_ACTIVE || e.type == StreamEvent::DESK_CONTROL_INACTIVE ||
            e.type == StreamEvent::TOOL_RESULT || e.type == StreamEvent::FINAL)
            marks.emplace_back(e.type == StreamEvent::TOOL_RESULT ? e.data["id"].get<std::string>()
                                                                   : std::string(providers::to_string(e.type)));
    EXPECT_EQ(marks, (std::vector<std::string>{"DESK_CONTROL_ACTIVE", "1", "2", "3", "DESK_CONTROL_INACTIVE", "4",
                                               "DESK_CONTROL_ACTIVE", "5", "DESK_CONTROL_INACTIVE", "FINAL"}));
}

TEST_F(TurnLoop, StopDuringTheSecondOfThreeToolsEndsSilentlyWithoutOutputs) {
    std::atomic<bool> stop{false};
    // Outlives the test: the slow tool's thread finishes on its own.
    struct Latch {
        std::mutex m;
        std::condition_variable cv;
        bool released = false;
    };
    auto latch = std::make_shared<Latch>();
    tool("quick", [](const Json&, tools::SharedToolState*) -> tools::ToolResult { return "q"; });
    tool("slow", [&stop, latch](const Json&, tools::SharedToolState* st) -> tools::ToolResult {
        stop = true;  // the user presses stop while this tool runs
        std::unique_lock lock(latch->m);
        latch->cv.wait_for(lock, std::chrono::seconds(10), [&] { return latch->released; });
        return st->should_stop() ? "saw stop" : "no stop";
    });
    auto provider = std::make_shared<ScriptedProvider>();
    provider->script.push_back(reply("", {tool_call("c1", "quick"), tool_call("c2", "slow"), tool_call("c3", "quick")}));
    TestAgent agent(provider);
    auto log = run(agent, [&] { return stop.load(); });
    {
        std::lock_guard lock(latch->m);
        latch->released = true;
    }
    latch->cv.notify_all();
    EXPECT_TRUE(log.of(StreamEvent::FINAL).empty());
    ASSERT_EQ(log.of(StreamEvent::TOOL_RESULT).size(), 1u);
    EXPECT_EQ(history_types(), (std::vector<std::string>{"user", "function_call", "function_call", "function_call"}));
    EXPECT_EQ(provider->calls.load(), 1);
    // The chat area's repair after a stop leaves the history consistent.
    EXPECT_TRUE(history->close_dangling_tool_calls());
    EXPECT_EQ(history_types(), (std::vector<std::string>{"user"}));
}

TEST_F(TurnLoop, StopDuringAModelCallLeavesTheHistoryAsItWas) {
    std::atomic<bool> stop{false};
    auto provider = std::make_shared<ScriptedProvider>();
    Scripted s = reply("partial answer");
    provider->script.push_back(s);
    provider->on_call = [&](int) { stop = true; };
    TestAgent agent(provider);
    auto log = run(agent, [&] { return stop.load(); });
    // The first delta reached the sink, then the call was closed.
    EXPECT_EQ(log.kinds(), (std::vector<std::string>{"TEXT_DELTA"}));
    EXPECT_EQ(history_types(), (std::vector<std::string>{"user"}));
}

TEST_F(TurnLoop, FailedModelCallAfterThreeStepsEndsWithOneError) {
    tool("t", [](const Json&, tools::SharedToolState*) -> tools::ToolResult { return "r"; });
    auto provider = std::make_shared<ScriptedProvider>();
    for (int i = 1; i <= 3; ++i) provider->script.push_back(reply("", {tool_call("c" + std::to_string(i), "t")}));
    provider->script.push_back(failure("503 error"));
    TestAgent agent(provider);
    auto log = run(agent);
    ASSERT_FALSE(log.events.empty());
    EXPECT_EQ(log.events.back().type, StreamEvent::ERROR);
    EXPECT_EQ(log.events.back().data, "503 error");
    EXPECT_EQ(log.of(StreamEvent::ERROR).size(), 1u);
    const auto items = history->items();
    EXPECT_EQ(*items.back(), (Json{{"type", "function_call_output"}, {"call_id", "c3"}, {"output", "r"}}));
}

TEST_F(TurnLoop, FirstModelCallFailureIsTheOnlyEvent) {
    auto provider = std::make_shared<ScriptedProvider>();
    provider->script.push_back(failure("error"));
    TestAgent agent(provider);
    auto log = run(agent);
    ASSERT_EQ(log.kinds(), (std::vector<std::string>{"ERROR"}));
    EXPECT_EQ(log.events[0].data, "error");
}

TEST_F(TurnLoop, StepLimitEndsAfterFiveHundredStepsAndFiveHundredOneCalls) {
    for (const std::string last_text : {"the 501st reply", ""}) {
        tool("t", [](const Json&, tools::SharedToolState*) -> tools::ToolResult { return "r"; });
        auto provider = std::make_shared<ScriptedProvider>();
        provider->keep_requests = false;
        provider->generator = [&](int index) {
            return reply(index == agents::MAX_COMPUTER_STEPS ? last_text : "",
                         {tool_call("c" + std::to_string(index), "t")});
        };
        TestAgent agent(provider);
        history.reset();
        testing::internal::CaptureStdout();
        auto log = run(agent);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(provider->calls.load(), 501);
        ASSERT_EQ(log.events.back().type, StreamEvent::FINAL);
        EXPECT_EQ(log.events.back().data, last_text.empty() ? "Reached max steps (500)." : last_text);
        EXPECT_EQ(log.of(StreamEvent::TOOL_RESULT).size(), 500u);
        // The last reply's call is written but never run: it stays unpaired.
        EXPECT_EQ(history_types().back(), "function_call");
        EXPECT_TRUE(history->close_dangling_tool_calls());
    }
}

TEST_F(TurnLoop, ImagePruningSendsTheNewestTenOnceMoreThanFifteenAreHeld) {
    // Each step's tool returns two images; after 8 steps the history holds 16.
    int n = 0;
    tool("shot", [&](const Json&, tools::SharedToolState*) -> tools::ToolResult {
        Json blocks = Json::array({Json{{"type", "text"}, {"text", "two"}}});
        for (int i = 0; i < 2; ++i)
            blocks.push_back(Json{{"type", "input_image"}, {"image_url", "https://img/" + std::to_string(n++)}});
        return blocks;
    });
    auto provider = std::make_shared<ScriptedProvider>();
    for (int i = 0; i < 9; ++i) provider->script.push_back(reply("", {tool_call("s" + std::to_string(i), "shot")}));
    provider->script.push_back(reply("done"));
    TestAgent agent(provider);
    testing::internal::CaptureStdout();
    auto log = run(agent);
    const std::string out = testing::internal::GetCapturedStdout();

    auto images_in = [](const Json& input) {
        int count = 0;
        for (const auto& it : input)
            if (it.contains("image_urls")) count += static_cast<int>(it["image_urls"].size());
        return count;
    };
    ASSERT_EQ(provider->requests.size(), 10u);
    // Calls 2..8 follow steps 1..7 (2..14 images): everything is sent.
    for (int k = 1; k <= 7; ++k) EXPECT_EQ(images_in(provider->requests[k].input_msgs), 2 * k) << k;
    // After step 8 the history holds 16: the call sends the newest 10.
    EXPECT_EQ(images_in(provider->requests[8].input_msgs), 10);
    EXPECT_NE(out.find("[Prune] Screenshot count 16 > threshold, breaking chain, keeping last 10"), std::string::npos);
    // The stored history keeps every image.
    EXPECT_EQ(history->count_screenshots(), 18);
    EXPECT_EQ(log.events.back().data, "done");
}

TEST_F(TurnLoop, ThrowingStopCheckCountsAsNo) {
    auto provider = std::make_shared<ScriptedProvider>();
    provider->script.push_back(reply("fine"));
    TestAgent agent(provider);
    auto log = run(agent, []() -> bool { throw std::runtime_error("broken"); });
    EXPECT_EQ(log.events.back().type, StreamEvent::FINAL);
}

TEST_F(TurnLoop, UnknownToolAndNonObjectArgumentsBecomeErrorResults) {
    auto provider = std::make_shared<ScriptedProvider>();
    provider->script.push_back(reply("", {tool_call("u1", "missing"), tool_call("u2", "missing", "[1, 2]")}));
    provider->script.push_back(reply("ok"));
    TestAgent agent(provider);
    auto log = run(agent);
    const auto results = log.of(StreamEvent::TOOL_RESULT);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].data["result"], "Error: tool 'missing' not found");
    EXPECT_EQ(results[1].data["result"].get<std::string>().rfind("Error", 0), 0u);
    EXPECT_EQ(log.events.back().data, "ok");
}

TEST_F(TurnLoop, ModelInputIsListedOnlyInDeveloperOrDevMode) {
    auto provider = std::make_shared<ScriptedProvider>();
    provider->script.push_back(reply("ok"));
    TestAgent agent(provider);
    testing::internal::CaptureStdout();
    EventLog log;
    history = std::make_shared<HistoryKeeper>();
    const Json msg = {{"role", "user"}, {"content", "my secret file contents"}};
    agent.stream_chat(Json::array({msg}), log.sink(), {}, history, msg);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("my secret file contents"), std::string::npos) << out;
    EXPECT_EQ(out.find("APICall"), std::string::npos) << out;
}

TEST(SplitToolResult, Table) {
    struct Case {
        Json raw;
        std::string text;
        std::vector<std::string> images;
    };
    const std::vector<Case> cases = {
        {nullptr, "", {}},
        {"x", "x", {}},
        {Json{{"k", 1}}, "{\"k\": 1}", {}},
        {Json::parse(R"([{"type":"text","text":"a"},{"type":"text","text":"b"},
                         {"type":"input_image","image_url":"data:image/png;base64,AA=="},
                         {"type":"image_url","image_url":{"url":""}},"junk",{"type":"other","text":"z"}])"),
         "a\nb",
         {"data:image/png;base64,AA=="}},
    };
    for (const auto& c : cases) {
        auto [text, images] = agents::_split_tool_result(c.raw);
        EXPECT_EQ(text, c.text) << c.raw;
        EXPECT_EQ(images, c.images) << c.raw;
    }
}

}  // namespace
}  // namespace zephra::test
