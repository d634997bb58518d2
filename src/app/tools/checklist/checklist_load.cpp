#include "app/tools/checklist/checklist_load.h"
#include "app/utils/file_read.h"
#include "app/utils/json_parse.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "app/data/todos.h"
#include "app/utils/text.h"

namespace zephra::tools {

namespace {

std::string read_whole(const std::filesystem::path& path) {
    utils::FileRead read = utils::read_whole_file(path);
    if (!read.ok()) throw std::runtime_error("cannot read " + path.string() + ": " + read.error);
    return std::move(read.bytes);
}

Json parse_checklist_file(const std::string& bytes) {
    if (!utils::is_valid_utf8(bytes)) throw std::runtime_error("the file is not valid UTF-8");
    // The file is plain UTF-8 JSON: a byte-order mark is no JSON text.
    if (bytes.rfind("\xEF\xBB\xBF", 0) == 0) throw std::runtime_error("unexpected byte-order mark at the start");
    try {
        return utils::parse_json_limited(bytes);
    } catch (const Json::parse_error& e) {
        throw std::runtime_error(std::string("invalid JSON: ") + e.what());
    }
}

}  // namespace

std::string ChecklistLoadTool::description() const {
    return "Use this tool to read the current to-do list for the session. This tool should be used proactively and "
           "frequently to ensure that you are aware of\n"
           "\tthe status of the current task list. You should make use of this tool as often as possible, "
           "especially in the following situations:\n"
           "\t- At the beginning of conversations to see what's pending\n"
           "\t- Before starting new tasks to prioritize work\n"
           "\t- When the user asks about previous tasks or plans\n"
           "\t- Whenever you're uncertain about what to do next\n"
           "\t- After completing tasks to update your understanding of remaining work\n"
           "\t- After every few messages to ensure you're on track\n"
           "\n"
           "\tUsage:\n"
           "\t- This tool takes in no parameters. So leave the input blank or empty. DO NOT include a dummy object, "
           "placeholder string or a key like \"input\" or \"empty\". LEAVE IT BLANK.\n"
           "\t- Returns a list of todo items with their status, priority, and content\n"
           "\t- Use this information to track progress and plan next steps\n"
           "\t- If no todos exist yet, an empty list will be returned";
}

Json ChecklistLoadTool::input_schema() const {
    Json schema = Json::object();
    schema["type"] = "object";
    schema["properties"] = Json::object();
    schema["required"] = Json::array();
    return schema;
}

ToolResult ChecklistLoadTool::execute(const Json&, SharedToolState* shared_state) {
    std::optional<std::string> conv_id;
    if (shared_state && shared_state->conv_id && !shared_state->conv_id->empty()) conv_id = shared_state->conv_id;
    const std::filesystem::path path = todos::todos_path(conv_id);
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return "[]";
    try {
        return utils::dump_indented(parse_checklist_file(read_whole(path)), 2);
    } catch (const std::exception& e) {
        return std::string("Error reading todos: ") + e.what();
    }
}

}  // namespace zephra::tools

ZEPHRA_TOOL_MODULE(checklist_load, zephra::tools::ChecklistLoadTool)
