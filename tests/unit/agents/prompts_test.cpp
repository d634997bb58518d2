// Context texts, system prompts and tool lists of the task and teach agents.
#include <gtest/gtest.h>

#include "app/agents/agent_prompts.h"
#include "app/agents/context.h"
#include "app/data/paths.h"
#include "app/tools/base.h"
#include "app/tools/memory/recall_index.h"

#include <zephra/agent_prompts.h>

#include <string>
#include <vector>

using zephra::Json;
namespace agents = zephra::agents;

namespace {

class NamedTool final : public zephra::tools::ToolBase {
public:
    explicit NamedTool(std::string n) : name_(std::move(n)) {}
    std::string name() const override { return name_; }
    std::string description() const override { return "d " + name_; }
    Json input_schema() const override { return Json{{"type", "object"}}; }
    zephra::tools::ToolResult execute(const Json&, zephra::tools::SharedToolState*) override { return ""; }

private:
    std::string name_;
};

template <std::size_t N>
std::vector<std::string> names_of(const std::array<std::string_view, N>& list) {
    return {list.begin(), list.end()};
}

std::vector<std::string> schema_names(const std::vector<Json>& schemas) {
    std::vector<std::string> out;
    for (const auto& s : schemas) out.push_back(s["name"].get<std::string>());
    return out;
}

void register_all_but(const std::vector<std::string>& names, const std::string& missing) {
    zephra::tools::ToolRegistry::reset_for_tests(std::vector<std::string>{});
    // Registered in reverse so the offered order can only come from the list.
    for (auto it = names.rbegin(); it != names.rend(); ++it)
        if (*it != missing) zephra::tools::ToolRegistry::register_tool(std::make_shared<NamedTool>(*it));
}

const std::string kIndex = "- wechat/发送文件 \xE2\x80\x94 把文件发给联系人\n- general/报销";

}  // namespace

TEST(AgentTools, ListsInOrderSkippingUnknownNames) {
    const auto task = names_of(agents::TASK_TOOLS);
    register_all_but(task, "");
    EXPECT_EQ(schema_names(agents::registered_tool_schemas(agents::TASK_TOOLS)), task);

    register_all_but(task, "link_launch");
    auto without = task;
    without.erase(std::find(without.begin(), without.end(), "link_launch"));
    const auto offered = agents::registered_tool_schemas(agents::TASK_TOOLS);
    EXPECT_EQ(schema_names(offered), without);
    EXPECT_EQ(zephra::utils::dump_text(offered[0]),
              R"({"name": "doc_remove", "description": "d doc_remove", "input_schema": {"type": "object"}})");

    const auto teach = names_of(agents::TEACH_TOOLS);
    register_all_but(teach, "");
    EXPECT_EQ(schema_names(agents::registered_tool_schemas(agents::TEACH_TOOLS)), teach);
    EXPECT_EQ(teach.back(), "clip_ask_tool");
    EXPECT_EQ(teach.size(), 16u);
    EXPECT_EQ(task.size(), 17u);
}

TEST(TaskPrompt, PlatformTextsAndScriptsFolder) {
    const std::string body = agents::task_prompt_body("/home/u/.zephra/scripts");
    EXPECT_EQ(body.find("{{"), std::string::npos);
    EXPECT_EQ(body.find("<SCRIPTS_DIR>"), std::string::npos);
    EXPECT_NE(body.find("/home/u/.zephra/scripts/[yyyy_mm_dd]/"), std::string::npos);
    EXPECT_NE(body.find("约 0.2 秒"), std::string::npos);
    const std::string launcher = agents::gui_launcher_press_sequence();
    EXPECT_NE(body.find("`" + launcher + "` → `type(应用名)` → `press(enter)`"), std::string::npos);
    EXPECT_NE(body.find("**`" + agents::gui_chat_send_press() + "`**"), std::string::npos);
    EXPECT_NE(body.find("只能" + agents::gui_minimize_zephra_hint() + "，绝不能关闭"), std::string::npos);
    EXPECT_NE(body.find("严禁点击 Zephra 窗口关闭按钮、" + agents::gui_forbidden_close_hint() + "。\n\n" +
                        agents::get_platform_gui_shortcuts_prompt() + "\n\n## 保密要求\n"),
              std::string::npos);
    EXPECT_NE(body.find("当前平台 GUI 快捷键"), std::string::npos);
    EXPECT_NE(agents::get_platform_gui_shortcuts_prompt().find("当前平台 GUI 快捷键"), std::string::npos);
    for (const char* heading : {"## 核心原则", "## 记忆库", "## 保密要求"})
        EXPECT_NE(body.find(heading), std::string::npos) << heading;
}

TEST(TaskPrompt, MemorySectionOnlyWhenTheIndexListsEntries) {
    const std::string tail = "\n\n" + agents::get_system_info_prompt();
    const std::string empty = agents::build_task_system_prompt("(memory base is empty \xE2\x80\x94 no entries yet)");
    EXPECT_EQ(empty.substr(empty.size() - tail.size()), tail);
    EXPECT_EQ(agents::build_task_system_prompt(""), empty);

    const std::string full = agents::build_task_system_prompt(kIndex);
    EXPECT_EQ(full, empty +
                        "\n\n## 已记录的记忆（按 <platform>/<topic> 列出，需要细节时调 `recall_fetch` 获取正文）\n" +
                        kIndex);
    EXPECT_EQ(full.find(zephra::paths::scripts_dir().string() + "/[yyyy_mm_dd]/") == std::string::npos, false);
}

TEST(TaskPrompt, SystemInformationIsNotSubstituted) {
    // The scripts folder is filled into the fixed text only; the system
    // information block is appended afterwards and left as it is.
    const std::string prompt = agents::build_task_system_prompt("");
    const std::string info = agents::get_system_info_prompt();
    EXPECT_EQ(prompt.rfind(info), prompt.size() - info.size());
}

TEST(TeachPrompt, FixedTextAndIndexSection) {
    const std::string_view fixed = zephra::agents::prompts::teach;
    ASSERT_FALSE(fixed.empty());
    EXPECT_EQ(fixed.back(), '\n');
    EXPECT_NE(fixed.substr(fixed.size() - 2), "\n\n");
    EXPECT_EQ(agents::build_teach_system_prompt("(memory base is empty \xE2\x80\x94 no entries yet)"), fixed);
    EXPECT_EQ(agents::build_teach_system_prompt(kIndex),
              std::string(fixed) +
                  "\n# 当前记忆库索引\n\n下面列出了已记录的记忆（按 `<platform>/<topic>` + 一行简介）。"
                  "判断「新增」还是「更新」时先看这里；需要细节时调 `recall_fetch`。\n\n" +
                  kIndex);
    for (const char* heading : {"# 你的任务", "# 记忆库结构", "# 记忆内容结构", "## 操作流程类（最常见）",
                                "## 其他类（规则、偏好、概念解释等）", "# 何时更新", "# 回复用户的方式",
                                "# 语言要求", "# 保密要求"})
        EXPECT_NE(fixed.find(heading), std::string_view::npos) << heading;
}

TEST(ContextTexts, EveryPlatformHasItsWording) {
    using P = agents::DesktopPlatform;
    for (P p : {P::macos, P::windows, P::linux_desktop}) {
        EXPECT_EQ(agents::get_platform_gui_shortcuts_prompt_for(p).rfind("## 当前平台 GUI 快捷键", 0), 0u);
        EXPECT_EQ(agents::gui_launcher_press_sequence_for(p).rfind("press(", 0), 0u);
        EXPECT_EQ(agents::gui_find_in_page_press_for(p).rfind("press(", 0), 0u);
        EXPECT_FALSE(agents::gui_minimize_zephra_hint_for(p).empty());
        EXPECT_FALSE(agents::gui_forbidden_close_hint_for(p).empty());
        // A key the script runner knows, not a placeholder.
        EXPECT_EQ(agents::gui_chat_send_press_for(p), "press(enter)");
    }
    EXPECT_EQ(agents::gui_launcher_press_sequence_for(P::linux_desktop), "press(super)");
    EXPECT_EQ(agents::gui_launcher_press_sequence_for(P::macos), "press(cmd+space)");
    EXPECT_EQ(agents::current_desktop_platform(), P::linux_desktop);
    EXPECT_EQ(agents::get_system_info_prompt().rfind("## 用户系统信息\n", 0), 0u);
}

TEST(MemoryIndex, FormatAndMarkers) {
    using zephra::tools::format_memory_index;
    EXPECT_EQ(format_memory_index({}), "(memory base is empty \xE2\x80\x94 no entries yet)");
    EXPECT_EQ(format_memory_index({}, std::string_view("  bilibili ")), "(no entries under platform 'bilibili')");
    EXPECT_EQ(format_memory_index({}, std::string_view("   ")), "(memory base is empty \xE2\x80\x94 no entries yet)");
    EXPECT_EQ(format_memory_index({{"wechat", "发送文件", "把文件发给联系人"}, {"general", "报销", ""}, {"a", "b", " "}}),
              kIndex + "\n- a/b \xE2\x80\x94  ");
    EXPECT_EQ(zephra::tools::normalize_platform_filter(std::string_view("\xE3\x80\x80x\xC2\xA0")), "x");
    EXPECT_EQ(zephra::tools::normalize_platform_filter(std::string_view("")), std::nullopt);
}
