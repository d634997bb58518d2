#pragma once

// The system prompts and tool lists of the task agent and the teach agent,
// as plain functions: the agent classes only forward to them.

#include "app/utils/json_text.h"

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace zephra::agents {

// Tools offered in task mode, in this order.
inline constexpr std::array<std::string_view, 17> TASK_TOOLS = {
    "doc_remove",    "patch_doc",    "shell_run",      "grep",           "screen_errand", "dir_listing",
    "recall_index",  "link_launch",  "doc_open",       "recall_fetch",   "name_hunt",     "content_hunt",
    "checklist_load", "checklist_save", "clip_ask_tool", "net_lookup",    "page_pull",
};

// Tools offered in teach mode, in this order.
inline constexpr std::array<std::string_view, 16> TEACH_TOOLS = {
    "doc_remove",   "patch_doc",    "shell_run",     "grep",          "dir_listing",    "recall_index",
    "doc_open",     "recall_fetch", "name_hunt",     "content_hunt",  "checklist_load", "checklist_save",
    "recall_write", "net_lookup",   "page_pull",     "clip_ask_tool",
};

// Settle time after every line of a screen_errand script, in seconds; the
// task prompt tells the model about it.
inline constexpr double SCRIPT_SETTLE_SECONDS = 0.2;

// The schema ({"name", "description", "input_schema"}) of every named tool
// the registry knows, in list order; unknown names are skipped silently.
template <std::size_t N>
std::vector<Json> registered_tool_schemas(const std::array<std::string_view, N>& names);
std::vector<Json> registered_tool_schemas(const std::string_view* names, std::size_t count);

template <std::size_t N>
std::vector<Json> registered_tool_schemas(const std::array<std::string_view, N>& names) {
    return registered_tool_schemas(names.data(), N);
}

// The task prompt's fixed part with the platform texts and the scripts
// folder filled in (no system information, no memory index).
std::string task_prompt_body(const std::string& scripts_dir);
// The whole task prompt around a given memory index text: the body, a blank
// line, the system information and, when the index lists anything (it does
// not start with "("), the memory section.
std::string build_task_system_prompt(std::string_view memory_index);
// The whole teach prompt around a given memory index text.
std::string build_teach_system_prompt(std::string_view memory_index);

}  // namespace zephra::agents
