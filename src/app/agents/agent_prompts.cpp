#include "app/agents/agent_prompts.h"

#include "app/agents/context.h"
#include "app/data/paths.h"
#include "app/tools/base.h"
#include "app/utils/numfmt.h"

#include <zephra/agent_prompts.h>

#include <map>
#include <stdexcept>

namespace zephra::agents {

std::vector<Json> registered_tool_schemas(const std::string_view* names, std::size_t count) {
    std::vector<Json> out;
    for (std::size_t i = 0; i < count; ++i) {
        auto tool = tools::ToolRegistry::get(std::string(names[i]));
        if (tool) out.push_back(tool->schema());
    }
    return out;
}

namespace {

// Joins the fragments of `tmpl` around the values of its {{NAME}} markers.
// Inserted values are not searched for markers again.
std::string fill_markers(std::string_view tmpl, const std::map<std::string, std::string>& values) {
    std::string out;
    std::size_t pos = 0;
    while (true) {
        const std::size_t open = tmpl.find("{{", pos);
        if (open == std::string_view::npos) break;
        const std::size_t close = tmpl.find("}}", open + 2);
        if (close == std::string_view::npos) break;
        const std::string name(tmpl.substr(open + 2, close - open - 2));
        auto it = values.find(name);
        if (it == values.end()) throw std::logic_error("prompt marker without a value: " + name);
        out.append(tmpl.substr(pos, open - pos));
        out += it->second;
        pos = close + 2;
    }
    out.append(tmpl.substr(pos));
    return out;
}

void replace_all(std::string& text, std::string_view what, const std::string& with) {
    for (std::size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + with.size()))
        text.replace(pos, what.size(), with);
}

bool lists_entries(std::string_view index) { return !index.empty() && index.front() != '('; }

}  // namespace

std::string task_prompt_body(const std::string& scripts_dir) {
    std::string text = fill_markers(prompts::task, {
                                                       {"INTER_ACTION_SLEEP", utils::format_float(SCRIPT_SETTLE_SECONDS)},
                                                       {"GUI_LAUNCHER", gui_launcher_press_sequence()},
                                                       {"GUI_FIND_IN_PAGE", gui_find_in_page_press()},
                                                       {"GUI_CHAT_SEND", gui_chat_send_press()},
                                                       {"GUI_MINIMIZE_ZEPHRA", gui_minimize_zephra_hint()},
                                                       {"GUI_FORBIDDEN_CLOSE", gui_forbidden_close_hint()},
                                                       {"GUI_SHORTCUTS", get_platform_gui_shortcuts_prompt()},
                                                   });
    replace_all(text, "<SCRIPTS_DIR>", scripts_dir);
    return text;
}

std::string build_task_system_prompt(std::string_view memory_index) {
    std::string text = task_prompt_body(paths::scripts_dir().string());
    text += "\n\n";
    text += get_system_info_prompt();
    if (lists_entries(memory_index)) {
        text += "\n\n## 已记录的记忆（按 <platform>/<topic> 列出，需要细节时调 `recall_fetch` 获取正文）\n";
        text += memory_index;
    }
    return text;
}

std::string build_teach_system_prompt(std::string_view memory_index) {
    std::string text(prompts::teach);
    if (lists_entries(memory_index)) {
        text += "\n# 当前记忆库索引\n\n下面列出了已记录的记忆（按 `<platform>/<topic>` + 一行简介）。"
                "判断「新增」还是「更新」时先看这里；需要细节时调 `recall_fetch`。\n\n";
        text += memory_index;
    }
    return text;
}

}  // namespace zephra::agents
