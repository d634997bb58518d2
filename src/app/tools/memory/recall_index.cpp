#include "app/tools/memory/recall_index.h"

#include <exception>

#include "app/utils/text.h"

namespace zephra::tools {

std::optional<std::string> normalize_platform_filter(std::optional<std::string_view> platform_filter) {
    if (!platform_filter) return std::nullopt;
    std::string trimmed = utils::trim(*platform_filter);
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

std::string format_memory_index(const std::vector<MemoryIndexEntry>& entries,
                                std::optional<std::string_view> platform_filter) {
    if (entries.empty()) {
        const std::string filter = platform_filter ? utils::trim(*platform_filter) : std::string();
        if (!filter.empty()) return "(no entries under platform '" + filter + "')";
        return "(memory base is empty \xE2\x80\x94 no entries yet)";
    }
    std::string out;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& e = entries[i];
        if (i) out += '\n';
        out += "- " + e.platform + "/" + e.topic;
        if (!e.short_description.empty()) out += " \xE2\x80\x94 " + e.short_description;
    }
    return out;
}

}  // namespace zephra::tools

namespace zephra::tools {

std::string RecallIndexTool::description() const {
    return "List the memory index \xE2\x80\x94 every <platform>/<topic> entry with its short description. Call this "
           "before deciding whether to add new memory or update an existing entry.";
}

Json RecallIndexTool::input_schema() const {
    Json platform = Json::object();
    platform["type"] = "string";
    platform["description"] =
        "Optional filter \xE2\x80\x94 only list entries under this platform (e.g. 'bilibili'). Empty / omitted "
        "lists everything.";
    Json schema = Json::object();
    schema["type"] = "object";
    schema["properties"] = Json{{"platform", std::move(platform)}};
    return schema;
}

ToolResult RecallIndexTool::execute(const Json& input_data, SharedToolState* shared_state) {
    const std::optional<std::string> filter = normalize_platform_filter(text_arg(input_data, "platform"));
    std::vector<MemoryIndexEntry> entries;
    try {
        entries = fetch_memory_entries(filter);
    } catch (const std::exception& e) {
        // Told apart from an empty index, so that the model does not take a
        // failed fetch for "nothing remembered yet".
        report_memory_index_failure(e.what());
        return failed_call(shared_state, std::string("Error: could not fetch memory index (") + e.what() + ").");
    }
    return format_memory_index(entries, filter);
}

}  // namespace zephra::tools

ZEPHRA_TOOL_MODULE(recall_index, zephra::tools::RecallIndexTool)
