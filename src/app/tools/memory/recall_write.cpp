#include "app/tools/memory/recall_write.h"

#include <exception>

#include "app/backend/cloud_calls.h"
#include "app/utils/text.h"

namespace zephra::tools {

namespace {

Json string_property(const char* description) {
    Json p = Json::object();
    p["type"] = "string";
    p["description"] = description;
    return p;
}

// An edit text as received: only a missing key gives "" (a null stays null).
Json edit_text(const Json& input, const char* key) {
    auto it = input.find(key);
    return it == input.end() ? Json("") : *it;
}

}  // namespace

std::string RecallWriteTool::description() const {
    return "Add to or revise the local memory base \xE2\x80\x94 use this to remember new facts, procedures, or rules "
           "the user just taught you, keyed by platform + topic.";
}

Json RecallWriteTool::input_schema() const {
    Json properties = Json::object();
    properties["platform"] = string_property(
        "App / website / system this memory belongs to (e.g. 'bilibili', 'vscode'). Use 'general' for "
        "cross-cutting notes.");
    properties["topic"] = string_property(
        "The specific operation, flow, rule, or lesson this memory is about \xE2\x80\x94 e.g. "
        "'\xE6\x8A\x95\xE5\xB8\x81', '\xE5\x88\x87\xE6\x8D\xA2\xE5\xB7\xA5\xE4\xBD\x9C\xE5\x8C\xBA', "
        "'pip \xE5\xAE\x89\xE8\xA3\x85\xE5\xA4\xB1\xE8\xB4\xA5\xE6\x8E\x92\xE6\x9F\xA5'. Free-form Chinese is fine.");
    properties["short_description"] = string_property(
        "One-line label for this memory entry. Always overwrites the previous value, so include the freshest "
        "summary on every call.");
    properties["memory_old_string"] = string_property(
        "Substring of the current memory body to replace. Empty \xE2\x86\x92 create / fill an empty entry.");
    properties["memory_new_string"] = string_property("Replacement text. Must differ from memory_old_string.");
    Json schema = Json::object();
    schema["type"] = "object";
    schema["required"] =
        Json::array({"platform", "topic", "short_description", "memory_old_string", "memory_new_string"});
    schema["properties"] = std::move(properties);
    return schema;
}

ToolResult RecallWriteTool::execute(const Json& input_data, SharedToolState* shared_state) {
    // All five are read (and a non-text name refused) before any check.
    const std::string platform = utils::trim(text_arg(input_data, "platform"));
    const std::string topic = utils::trim(text_arg(input_data, "topic"));
    const std::string short_description = utils::trim(text_arg(input_data, "short_description"));
    const Json old_text = edit_text(input_data, "memory_old_string");
    const Json new_text = edit_text(input_data, "memory_new_string");

    if (platform.empty()) return failed_call(shared_state, "Error: platform is required (use 'general' for cross-cutting notes).");
    if (topic.empty()) return failed_call(shared_state, "Error: topic is required.");
    if (short_description.empty()) return failed_call(shared_state, "Error: short_description is required.");
    if (old_text == new_text) return failed_call(shared_state, "Error: memory_old_string and memory_new_string are identical.");

    try {
        const backend::MemoryUpdateResult result =
            backend::memory_update(platform, topic, short_description, old_text, new_text);
        if (!result.message.empty()) return result.message;
        return result.ok ? "ok" : "Error: unknown";
    } catch (const std::exception& e) {
        return failed_call(shared_state, std::string("Error: could not update memory (") + e.what() + ").");
    }
}

}  // namespace zephra::tools

ZEPHRA_TOOL_MODULE(recall_write, zephra::tools::RecallWriteTool)
