#include "app/tools/memory/recall_fetch.h"

#include <exception>
#include <optional>

#include "app/backend/cloud_calls.h"
#include "app/utils/text.h"

namespace zephra::tools {

std::string format_memory_block(const std::string& platform, const std::string& topic,
                                const backend::MemoryEntry& entry) {
    std::string out = "<memory platform=\"" + platform + "\" topic=\"" + topic + "\"";
    if (!entry.short_description.empty()) out += " description=\"" + entry.short_description + "\"";
    if (!entry.created_at.empty()) out += " created_at=\"" + entry.created_at + "\"";
    if (!entry.updated_at.empty()) out += " updated_at=\"" + entry.updated_at + "\"";
    out += ">\n";
    out += entry.body.empty() ? std::string("(empty)") : entry.body;
    out += "\n</memory>";
    return out;
}

std::string RecallFetchTool::description() const {
    return "Read the full content of one memory entry by platform + topic. Use before editing existing memory so "
           "the memory_old_string in your recall_write call matches the existing content exactly.";
}

Json RecallFetchTool::input_schema() const {
    Json platform = Json::object();
    platform["type"] = "string";
    platform["description"] = "Platform / namespace the memory lives under, e.g. 'bilibili' or 'general'.";
    Json topic = Json::object();
    topic["type"] = "string";
    topic["description"] =
        "The topic name, e.g. '\xE6\x8A\x95\xE5\xB8\x81'. Must match an existing entry \xE2\x80\x94 call "
        "recall_index first if you're not sure.";
    Json properties = Json::object();
    properties["platform"] = std::move(platform);
    properties["topic"] = std::move(topic);
    Json schema = Json::object();
    schema["type"] = "object";
    schema["required"] = Json::array({"platform", "topic"});
    schema["properties"] = std::move(properties);
    return schema;
}

ToolResult RecallFetchTool::execute(const Json& input_data, SharedToolState* shared_state) {
    // Both are read (and a non-text value refused) before either is checked.
    const std::string platform = utils::trim(text_arg(input_data, "platform"));
    const std::string topic = utils::trim(text_arg(input_data, "topic"));
    if (platform.empty()) return failed_call(shared_state, "Error: platform is required.");
    if (topic.empty()) return failed_call(shared_state, "Error: topic is required.");

    std::optional<backend::MemoryEntry> entry;
    try {
        entry = backend::memory_read(platform, topic);
    } catch (const std::exception& e) {
        return failed_call(shared_state, std::string("Error: could not read memory (") + e.what() + ").");
    }
    if (!entry) {
        return failed_call(shared_state, "Error: no memory entry at " + platform + "/" + topic + ". Use recall_index to see what's available.");
    }
    return format_memory_block(platform, topic, *entry);
}

}  // namespace zephra::tools

ZEPHRA_TOOL_MODULE(recall_fetch, zephra::tools::RecallFetchTool)
