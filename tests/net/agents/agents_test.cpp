// The task and teach agents over one turn loop: their system prompts with the
// memory index read from a loopback fake back end, built once per
// conversation per run, and their tool lists.
#include <gtest/gtest.h>

#include "app/agents/agent_prompts.h"
#include "app/agents/context.h"
#include "app/agents/history_keeper.h"
#include "app/agents/job_runner.h"
#include "app/agents/lesson_runner.h"
#include "app/net/net_toolbox.h"
#include "app/tools/base.h"
#include "app/tools/memory/recall_index.h"
#include "support/fake_backend.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

using zephra::Json;
using zephra::test::FakeBackend;
using zephra::test::Reply;
namespace agents = zephra::agents;
namespace providers = zephra::agents::providers;
namespace tools = zephra::tools;

namespace {

const std::string kPath = "/api/v1/memory/list";
const std::string kIndexText = "- wechat/发送文件 \xE2\x80\x94 把文件发给联系人\n- general/报销";
const Json kEntries = Json::parse(R"({"entries": [
    {"platform": "wechat", "topic": "发送文件", "short_description": "把文件发给联系人"},
    {"platform": "general", "topic": "报销", "short_description": ""}]})");

// Answers every model call with a short final text and records what it got.
class ScriptedProvider final : public providers::Provider {
public:
    std::vector<providers::StreamRequest> calls;
    std::vector<Json> offered_tools;
    std::vector<bool> computer_switch;

    std::string default_model() const override { return ""; }
    bool supports_continuation() const override { return false; }
    Json format_tools(const Json& schemas, bool use_computer) const override {
        auto* self = const_cast<ScriptedProvider*>(this);
        self->offered_tools.push_back(schemas);
        self->computer_switch.push_back(use_computer);
        return schemas;
    }
    providers::ProviderResponse stream_response(providers::StreamRequest request, const providers::EventSink&,
                                                const providers::StopCheck&) override {
        calls.push_back(std::move(request));
        providers::ProviderResponse r;
        r.text = "好的";
        r.raw_output = Json::array({Json{{"type", "message"},
                                         {"role", "assistant"},
                                         {"content", Json::array({Json{{"type", "output_text"}, {"text", "好的"}}})}}});
        return r;
    }
    std::string create_response(const providers::OneShotRequest&) override { return ""; }
};

class NamedTool final : public tools::ToolBase {
public:
    explicit NamedTool(std::string n) : name_(std::move(n)) {}
    std::string name() const override { return name_; }
    std::string description() const override { return "d " + name_; }
    Json input_schema() const override { return Json{{"type", "object"}}; }
    tools::ToolResult execute(const Json&, tools::SharedToolState*) override { return ""; }

private:
    std::string name_;
};

template <std::size_t N>
std::vector<std::string> names_of(const std::array<std::string_view, N>& list) {
    return {list.begin(), list.end()};
}

std::vector<std::string> names_in(const Json& schemas) {
    std::vector<std::string> out;
    for (const auto& s : schemas) out.push_back(s["name"].get<std::string>());
    return out;
}

// Registers the named tools except `missing`, in reverse order, so an
// offered order can only come from the agent's list.
void register_all_but(std::vector<std::string> names, const std::string& missing) {
    tools::ToolRegistry::reset_for_tests(std::vector<std::string>{});
    std::reverse(names.begin(), names.end());
    for (const auto& n : names)
        if (n != missing) tools::ToolRegistry::register_tool(std::make_shared<NamedTool>(n));
}

class Agents : public testing::Test {
protected:
    void SetUp() override {
        zephra::reset_net_hooks();
        zephra::net_hooks().access_token = [] { return std::string("tok"); };
        zephra::net_hooks().sleep = [](int) {};
        fake.start();
        zephra::net_hooks().api_base = [this] { return fake.url(); };
        tools::ToolRegistry::reset_for_tests(std::vector<std::string>{});
    }
    void TearDown() override {
        tools::ToolRegistry::reset_for_tests();
        zephra::reset_net_hooks();
    }

    // One turn of `Agent` on a conversation's store, as the chat worker runs it.
    template <class Agent>
    void run_turn(const std::shared_ptr<agents::HistoryKeeper>& keeper, const std::string& text) {
        Agent agent(provider, std::string("m"));
        agent.conv_id = "c1";
        run_agent_turn(agent, keeper, text);
    }

    static void run_agent_turn(agents::AgentBase& agent, const std::shared_ptr<agents::HistoryKeeper>& keeper,
                               const std::string& text) {
        const Json message{{"role", "user"}, {"content", text}};
        std::vector<providers::StreamEvent> events;
        agent.stream_chat(Json::array({message}), [&](const providers::StreamEvent& e) { events.push_back(e); }, {},
                          keeper, message);
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back().type, providers::StreamEvent::FINAL);
    }

    FakeBackend fake;
    std::shared_ptr<ScriptedProvider> provider = std::make_shared<ScriptedProvider>();
};

}  // namespace

TEST_F(Agents, SystemPromptIsBuiltOncePerConversationWithTheMemoryIndex) {
    fake.on("POST", kPath, {Reply::envelope(kEntries)});
    const std::string task_prompt = agents::build_task_system_prompt(kIndexText);
    const std::string teach_prompt = agents::build_teach_system_prompt(kIndexText);
    ASSERT_NE(task_prompt.find("\n\n## 已记录的记忆（按 <platform>/<topic> 列出，需要细节时调 `recall_fetch` 获取正文）\n" +
                               kIndexText),
              std::string::npos);

    // A task conversation: two turns, one index request.
    auto task_conv = std::make_shared<agents::HistoryKeeper>();
    run_turn<agents::JobRunner>(task_conv, "整理桌面");
    run_turn<agents::JobRunner>(task_conv, "再检查一遍");
    EXPECT_EQ(fake.count(kPath), 1u);

    // A teach conversation asks once more, and only once.
    auto teach_conv = std::make_shared<agents::HistoryKeeper>();
    run_turn<agents::LessonRunner>(teach_conv, "教你发文件");
    run_turn<agents::LessonRunner>(teach_conv, "补充一点");
    EXPECT_EQ(fake.count(kPath), 2u);

    ASSERT_EQ(provider->calls.size(), 4u);
    for (int i : {0, 1}) {
        EXPECT_EQ(provider->calls[i].system_prompt, task_prompt) << i;
        EXPECT_FALSE(provider->calls[i].enable_thinking) << i;  // task mode: no thinking settings
    }
    for (int i : {2, 3}) {
        EXPECT_EQ(provider->calls[i].system_prompt, teach_prompt) << i;
        EXPECT_TRUE(provider->calls[i].enable_thinking) << i;
    }
    for (const auto& r : fake.requests()) EXPECT_EQ(r.path, kPath);

    // After a restart the conversation is loaded from its record and its
    // first turn reads the index of that moment.
    fake.on("POST", kPath, {Reply::envelope(Json::parse(R"({"entries": []})"))});
    auto reloaded = agents::HistoryKeeper::from_dict(task_conv->to_dict().to_json());
    run_turn<agents::JobRunner>(reloaded, "继续");
    EXPECT_EQ(fake.count(kPath), 3u);
    EXPECT_EQ(provider->calls.back().system_prompt, agents::build_task_system_prompt(""));
}

TEST_F(Agents, UnreachableMemoryStoreOnlyDropsTheIndexSection) {
    fake.on("POST", kPath, {Reply::envelope(nullptr, 50010)});
    testing::internal::CaptureStdout();
    run_turn<agents::JobRunner>(std::make_shared<agents::HistoryKeeper>(), "hi");
    run_turn<agents::LessonRunner>(std::make_shared<agents::HistoryKeeper>(), "hi");
    const std::string console = testing::internal::GetCapturedStdout();
    EXPECT_NE(console.find("[recall_index] could not fetch memory index: "), std::string::npos);

    ASSERT_EQ(provider->calls.size(), 2u);
    const std::string& task = provider->calls[0].system_prompt;
    const std::string info = agents::get_system_info_prompt();
    EXPECT_EQ(task.rfind("\n\n" + info), task.size() - info.size() - 2);  // ends with the system information
    EXPECT_EQ(provider->calls[1].system_prompt, std::string(agents::build_teach_system_prompt("")));
    EXPECT_EQ(task.find("## 已记录的记忆"), std::string::npos);
}

TEST_F(Agents, ToolListsInTheirOrderWithMissingToolsSkipped) {
    fake.on("POST", kPath, {Reply::envelope(kEntries)});
    const auto task = names_of(agents::TASK_TOOLS);
    const auto teach = names_of(agents::TEACH_TOOLS);
    auto without = [](std::vector<std::string> v, const std::string& name) {
        v.erase(std::remove(v.begin(), v.end(), name), v.end());
        return v;
    };
    struct Case {
        bool task_mode;
        std::vector<std::string> registered;
        std::string missing;
        std::vector<std::string> offered;
    };
    const std::vector<Case> cases = {
        {true, task, "", task},
        {true, task, "link_launch", without(task, "link_launch")},
        {false, teach, "", teach},
        {false, teach, "recall_write", without(teach, "recall_write")},
        // Tools of the other mode are never offered.
        {false, task, "", without(teach, "recall_write")},
    };
    for (const auto& c : cases) {
        register_all_but(c.registered, c.missing);
        if (c.task_mode)
            run_turn<agents::JobRunner>(std::make_shared<agents::HistoryKeeper>(), "hi");
        else
            run_turn<agents::LessonRunner>(std::make_shared<agents::HistoryKeeper>(), "hi");
        ASSERT_FALSE(provider->offered_tools.empty());
        EXPECT_EQ(names_in(provider->offered_tools.back()), c.offered);
        EXPECT_FALSE(provider->computer_switch.back());
        EXPECT_EQ(provider->calls.back().tools, provider->offered_tools.back());
    }
    EXPECT_EQ(task.size(), 17u);
    EXPECT_EQ(teach.size(), 16u);
}
