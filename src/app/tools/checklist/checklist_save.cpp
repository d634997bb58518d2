#include "app/tools/checklist/checklist_save.h"

#include <QString>

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include "app/data/todos.h"
#include "app/platform/os_facts.h"
#include "app/utils/private_files.h"
#include "app/utils/atomic_file.h"
#include "app/utils/text.h"

namespace zephra::tools {

namespace {

struct StatusInfo {
    const char* status;
    int rank;
    const char* marker;
};

constexpr StatusInfo kStatuses[] = {
    {"completed", 0, "done"},
    {"in_progress", 1, ">>"},
    {"pending", 2, ".."},
    {"cancelled", 3, "xx"},
};

const StatusInfo& status_info(const std::string& status) {
    for (const auto& s : kStatuses)
        if (status == s.status) return s;
    return kStatuses[2];
}

// Line ends: LF, CR LF, CR, VT, FF, FS, GS, RS, NEL, LS, PS.
bool is_line_end(char32_t c) {
    switch (c) {
    case U'\n': case U'\r': case 0x0B: case 0x0C: case 0x1C: case 0x1D: case 0x1E:
    case 0x85: case 0x2028: case 0x2029:
        return true;
    default:
        return false;
    }
}

std::vector<std::string> split_lines(const std::string& text) {
    const std::u32string cps = utils::decode_utf8(text);
    std::vector<std::string> lines;
    std::u32string line;
    for (std::size_t i = 0; i < cps.size(); ++i) {
        if (!is_line_end(cps[i])) {
            line.push_back(cps[i]);
            continue;
        }
        if (cps[i] == U'\r' && i + 1 < cps.size() && cps[i + 1] == U'\n') ++i;
        lines.push_back(utils::encode_utf8(line));
        line.clear();
    }
    if (!line.empty()) lines.push_back(utils::encode_utf8(line));
    return lines;
}

std::string marker_line(const ChecklistItem& item) {
    return std::string("[") + status_info(item.status).marker + "] " + item.content;
}

}  // namespace

std::vector<ChecklistItem> parse_checklist(const std::string& todos) {
    std::vector<ChecklistItem> items;
    for (const std::string& raw : split_lines(utils::trim(todos))) {
        const std::string line = utils::trim(raw);
        if (line.empty()) continue;
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string status =
            QString::fromStdString(utils::trim(line.substr(0, colon))).toLower().toStdString();
        const StatusInfo& info = status_info(status);
        items.push_back({info.status, utils::trim(line.substr(colon + 1))});
    }
    std::stable_sort(items.begin(), items.end(), [](const ChecklistItem& a, const ChecklistItem& b) {
        return status_info(a.status).rank < status_info(b.status).rank;
    });
    return items;
}

std::string checklist_file_text(const std::vector<ChecklistItem>& items) {
    Json list = Json::array();
    for (const auto& item : items) {
        Json entry = Json::object();
        entry["status"] = item.status;
        entry["content"] = item.content;
        list.push_back(std::move(entry));
    }
    std::string text = utils::dump_indented(list, 2);
    if constexpr (platform::kIsWindows) {
        std::string crlf;
        for (char c : text) {
            if (c == '\n') crlf += '\r';
            crlf += c;
        }
        text = std::move(crlf);
    }
    return text;
}

std::string ChecklistSaveTool::description() const {
    return "Use this tool to create and manage a structured task list for your current coding session. This helps "
           "you track progress, organize complex tasks, and demonstrate thoroughness to the user.\n"
           "\tIt also helps the user understand the progress of the task and overall progress of their requests.\n"
           "\n"
           "\t## When to Use This Tool\n"
           "\tUse this tool proactively in these scenarios:\n"
           "\n"
           "\t1. Complex multistep tasks - When a task requires 3 or more distinct steps or actions\n"
           "\t2. Non-trivial and complex tasks - Tasks that require careful planning or multiple operations\n"
           "\t3. User explicitly requests todo list - When the user directly asks you to use the todo list\n"
           "\t4. User provides multiple tasks - When users provide a list of things to be done (numbered or "
           "comma-separated)\n"
           "\t5. After receiving new instructions - Immediately capture user requirements as todos. Feel free to "
           "edit the todo list based on new information.\n"
           "\t6. After completing a task - Mark it complete and add any new follow-up tasks\n"
           "\t7. When you start working on a new task, mark the todo as in_progress. Ideally you should only have "
           "one todo as in_progress at a time. Complete existing tasks before starting new ones.\n"
           "\n"
           "\t## When NOT to Use This Tool\n"
           "\n"
           "\tSkip using this tool when:\n"
           "\t1. There is only a single, straightforward task\n"
           "\t2. The task is trivial and tracking it provides no organizational benefit\n"
           "\t3. The task can be completed in less than 3 trivial steps\n"
           "\t4. The task is purely conversational or informational\n"
           "\n"
           "\tNOTE that you should not use this tool if there is only one trivial task to do. In this case you are "
           "better off just doing the task directly.\n"
           "\n"
           "\t## Task States and Management\n"
           "\n"
           "\t1. **Task States**: Use these states to track progress:\n"
           "\t   - pending: Task not yet started\n"
           "\t   - in_progress: Currently working on (limit to ONE task at a time)\n"
           "\t   - completed: Task finished successfully\n"
           "\t   - cancelled: Task no longer needed\n"
           "\n"
           "\t2. **Task Management**:\n"
           "\t   - Update task status in real-time as you work\n"
           "\t   - Mark tasks complete IMMEDIATELY after finishing (don't batch completions)\n"
           "\t   - Only have ONE task in_progress at any time\n"
           "\t   - Complete current tasks before starting new ones\n"
           "\t   - Cancel tasks that become irrelevant\n"
           "\n"
           "\t3. **Task Breakdown**:\n"
           "\t   - Create specific, actionable items\n"
           "\t   - Break complex tasks into smaller, manageable steps\n"
           "\t   - Use clear, descriptive task names\n"
           "\n"
           "\tWhen in doubt, use this tool. Being proactive with task management demonstrates attentiveness and "
           "ensures you complete all requirements successfully.\n"
           "\n"
           "\t## Input Format\n"
           "\n"
           "\tThe input is a single string where each line represents one todo item. Format: `[status]: "
           "[content]`\n"
           "\n"
           "\tValid status values: completed, in_progress, pending, cancelled\n"
           "\n"
           "\tItems will be automatically sorted by status: completed first, then in_progress, then pending, then "
           "cancelled.\n"
           "\n"
           "\tExample:\n"
           "\t```\n"
           "\tpending: Create dark mode toggle component\n"
           "\tin_progress: Add state management for theme\n"
           "\tcompleted: Set up project structure\n"
           "\tcancelled: Old feature no longer needed\n"
           "\t```";
}

Json ChecklistSaveTool::input_schema() const {
    Json todos = Json::object();
    todos["type"] = "string";
    todos["description"] = "Todo list as a string. Each line is one item in format: [status]: [content]";
    Json schema = Json::object();
    schema["type"] = "object";
    schema["properties"] = Json{{"todos", std::move(todos)}};
    schema["required"] = Json::array({"todos"});
    return schema;
}

ToolResult ChecklistSaveTool::execute(const Json& input_data, SharedToolState* shared_state) {
    const std::string todos = utils::trim(text_arg(input_data, "todos"));
    if (todos.empty()) return failed_call(shared_state, "Error: todos string is required");

    const std::vector<ChecklistItem> items = parse_checklist(todos);
    // A list the model meant to send but that holds no line in the item form
    // would otherwise wipe the checklist; the file is kept and the model told.
    if (items.empty())
        return failed_call(shared_state, "Error: no todo item found; write one item per line as \"status: content\" (the todo list was left "
               "unchanged)");

    std::optional<std::string> conv_id;
    if (shared_state && shared_state->conv_id && !shared_state->conv_id->empty()) conv_id = shared_state->conv_id;
    const std::filesystem::path path = todos::todos_path(conv_id);
    if (path.has_parent_path()) utils::create_folders(path.parent_path());
    const utils::WriteResult written = utils::replace_file(path, checklist_file_text(items));
    if (!written) throw std::runtime_error("could not write " + path.string() + ": " + written.error);

    std::string summary = "Todo list updated:\n";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) summary += "\n";
        summary += marker_line(items[i]);
    }
    return summary;
}

}  // namespace zephra::tools

ZEPHRA_TOOL_MODULE(checklist_save, zephra::tools::ChecklistSaveTool)
