// Turn set-up of the agent base: adopting or rebuilding the history, the
// continue message, attachment notes, the cached system prompt and the
// provider factory.
#include "turn_fixtures.h"

#include "app/agents/clip_ask_runner.h"
#include "app/agents/providers/factory.h"

#include <gtest/gtest.h>

namespace zephra::test {
namespace {

using agents::HistoryKeeper;

std::shared_ptr<ScriptedProvider> answering(int n = 4) {
    auto p = std::make_shared<ScriptedProvider>();
    for (int i = 0; i < n; ++i) p->script.push_back(reply("ok"));
    return p;
}

Json item(const HistoryKeeper& h, std::size_t i) { return *h.items().at(i); }

TEST(TurnSetup, FreshConversationIsRebuiltFromDisplayMessagesOnce) {
    auto provider = answering();
    TestAgent agent(provider);
    auto history = std::make_shared<HistoryKeeper>();
    const Json user_c = {{"role", "user"},
                         {"content", "c"},
                         {"attachments", Json::array({Json{{"type", "image"}, {"url", "https://x/i.png"}, {"name", "i"}}})}};
    const Json messages = Json::array({Json{{"role", "user"}, {"content", "a"}},
                                       Json{{"role", "assistant"}, {"content", "b"}}, user_c});
    EventLog log;
    agent.stream_chat(messages, log.sink(), {}, history, user_c);

    // user a, assistant b, user c + image, then the reply.
    ASSERT_EQ(history->count(), 4u);
    EXPECT_EQ(item(*history, 0), (Json{{"role", "user"}, {"content", "a"}}));
    EXPECT_EQ(item(*history, 1), (Json{{"role", "assistant"}, {"content", "b"}}));
    EXPECT_EQ(item(*history, 2)["content"],
              Json::parse(R"([{"type":"input_text","text":"c"},{"type":"input_image","image_url":"https://x/i.png"}])"));
    EXPECT_EQ(agent.history_keeper, history);
    // The model saw the three user/assistant items.
    EXPECT_EQ(provider->requests.at(0).input_msgs.size(), 3u);
}

TEST(TurnSetup, BareContinueAddsTheContinueMessageOnlyAfterAnAnswer) {
    struct Case {
        Json last;
        bool adds;
    };
    const std::vector<Case> cases = {
        {Json{{"type", "function_call_output"}, {"call_id", "c1"}, {"output", "x"}}, false},
        {Json{{"role", "assistant"}, {"content", "done"}}, true},
        {Json{{"role", "user"}, {"content", "q"}}, false},
    };
    for (const auto& c : cases) {
        auto history = std::make_shared<HistoryKeeper>();
        history->add_user_message("q0");
        if (c.last.value("type", "") == "function_call_output")
            history->add_response_output(Json::array({call_item("c1", "t", "{}")}));
        if (c.last.value("type", "") == "function_call_output")
            history->add_function_call_output("c1", "x");
        else if (c.last.value("role", "") == "assistant")
            history->add_assistant_message("done");
        else
            history->add_user_message("q");
        const std::size_t before = history->count();
        TestAgent agent(answering());
        EventLog log;
        agent.stream_chat(Json::array(), log.sink(), {}, history, std::nullopt);
        const std::size_t added = history->count() - before - 1;  // minus the reply
        EXPECT_EQ(added, c.adds ? 1u : 0u) << c.last;
        if (c.adds) {
            EXPECT_EQ(item(*history, before)["content"], "继续执行未完成的任务。");
        }
    }
}

TEST(TurnSetup, NewUserMessageIsAddedToAnExistingHistory) {
    auto history = std::make_shared<HistoryKeeper>();
    history->add_user_message("old");
    history->add_assistant_message("answer");
    TestAgent agent(answering());
    EventLog log;
    agent.stream_chat(Json::array(), log.sink(), {}, history, Json{{"role", "user"}, {"content", "new"}});
    EXPECT_EQ(item(*history, 2), (Json{{"role", "user"}, {"content", "new"}}));
}

TEST(TurnSetup, RecordingAttachmentsBecomeContextNotes) {
    const std::string note = agents::build_recording_attachment_message("00042", "", "", 0.0);
    struct Case {
        Json message;
        std::optional<std::string> text;  // none: nothing added
    };
    const Json rec_by_path = {{"type", "recording"}, {"rec_id", ""}, {"path", "/tmp/rec_00042/"}};
    const Json rec_windows = {{"type", "recording"}, {"path", "C:\\Users\\u\\rec_00042"}};
    const std::vector<Case> cases = {
        {Json{{"role", "user"}, {"content", ""}, {"attachments", Json::array({rec_by_path})}}, note},
        {Json{{"role", "user"}, {"content", "x"}, {"attachments", Json::array({rec_windows})}}, note + "\n\nx"},
        {Json{{"role", "user"}}, std::nullopt},
    };
    for (const auto& c : cases) {
        TestAgent agent(answering());
        const bool added = agent._add_user_message_from_dict(c.message);
        EXPECT_EQ(added, c.text.has_value()) << c.message;
        if (c.text) EXPECT_EQ(item(*agent.history_keeper, 0)["content"], *c.text);
        else EXPECT_EQ(agent.history_keeper->count(), 0u);
    }
}

TEST(TurnSetup, RecordingNoteText) {
    EXPECT_EQ(agents::build_recording_attachment_message("rec_00042", "", "", 0),
              "用户附上了一段录屏，rec_id 是 00042。\n"
              "你可以通过 clip_ask_tool(rec_id=\"00042\", question=...) "
              "来询问关于这段录屏的任何问题——它会在内部调用一个独立的视频问答 agent 看图回答。\n"
              "（这段录屏暂无简介。）");
    EXPECT_EQ(agents::build_recording_attachment_message(" 7 ", " s ", "op", 12.25),
              "用户附上了一段录屏，rec_id 是 7，总时长约 12.2 秒。\n"
              "你可以通过 clip_ask_tool(rec_id=\"7\", question=...) "
              "来询问关于这段录屏的任何问题——它会在内部调用一个独立的视频问答 agent 看图回答。\n"
              "这段录屏的简介：s\n"
              "下面是这段录屏的结构化操作描述（概述 / 初始状态 / 操作步骤 / 相关示教视频）：\n"
              "=== operation_description ===\nop\n=== end ===");
}

TEST(TurnSetup, SystemPromptIsReadOncePerConversation) {
    auto history = std::make_shared<HistoryKeeper>();
    for (int turn = 0; turn < 2; ++turn) {
        auto provider = answering();
        TestAgent agent(provider);
        agent.prompt = "P";
        EventLog log;
        agent.stream_chat(Json::array(), log.sink(), {}, history, Json{{"role", "user"}, {"content", "hi"}});
        EXPECT_EQ(agent.prompt_reads.load(), turn == 0 ? 1 : 0);
        EXPECT_EQ(provider->requests.at(0).system_prompt, "P");
    }
    TestAgent other(answering());
    EventLog log;
    other.stream_chat(Json::array({Json{{"role", "user"}, {"content", "hi"}}}), log.sink());
    EXPECT_EQ(other.prompt_reads.load(), 1);
}

TEST(TurnSetup, CreateProviderPicksTheModelId) {
    std::vector<std::string> asked;
    providers::set_provider_maker_for_tests([&](const std::string& model) {
        asked.push_back(model);
        return std::make_shared<ScriptedProvider>();
    });
    providers::create_provider("x");
    providers::create_provider("x", std::string("y"));
    providers::create_provider("x", std::string(""));
    providers::set_provider_maker_for_tests({});
    EXPECT_EQ(asked, (std::vector<std::string>{"x", "y", "x"}));
}

TEST(TurnSetup, ConstructorNormalisesTheModelAndMakesItsProvider) {
    std::vector<std::string> asked;
    providers::set_provider_maker_for_tests([&](const std::string& model) {
        asked.push_back(model);
        return std::make_shared<ScriptedProvider>();
    });
    struct Agent final : agents::AgentBase {
        using AgentBase::AgentBase;
        std::string system_prompt() override { return ""; }
        std::vector<Json> get_tools() override { return {}; }
    };
    Agent legacy(nullptr, std::string(" claude-sonnet-4-6 "));
    Agent configured;  // no settings file: the default task model
    providers::set_provider_maker_for_tests({});
    EXPECT_EQ(legacy.model, "pro");
    EXPECT_EQ(configured.model, "pro");
    EXPECT_EQ(asked, (std::vector<std::string>{"pro", "pro"}));
    EXPECT_TRUE(legacy.enable_thinking);
    EXPECT_EQ(legacy.default_model, "");
}

TEST(TurnSetup, UsageLine) {
    TestAgent agent(answering());
    testing::internal::CaptureStdout();
    agents::TokenUsage u;
    u.input_tokens = 100;
    u.cached_tokens = 30;
    u.cache_creation_tokens = 20;
    u.output_tokens = 7;
    agent._print_usage(u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "\x1b[36m[Tokens] model: pro | input: 100 (cached: 30, write: 20, new: 50) | output: 7 | total: "
              "107\x1b[0m\n");
}

}  // namespace
}  // namespace zephra::test
