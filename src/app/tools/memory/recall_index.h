#pragma once

// The memory index: one line per long-term memory entry kept on the back
// end ("- platform/topic — short description"), used in the agents' system
// prompts and by the recall_index tool.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/tools/base.h"

namespace zephra::tools {

struct MemoryIndexEntry {
    std::string platform;
    std::string topic;
    std::string short_description;
};

// No value, an empty value or white space only gives no filter; anything
// else is trimmed of Unicode white space.
std::optional<std::string> normalize_platform_filter(std::optional<std::string_view> platform_filter);

// The index lines joined by "\n", or the marker text when there is no entry:
// "(memory base is empty — no entries yet)" without a filter,
// "(no entries under platform '<filter>')" with one. Markers start with "(".
std::string format_memory_index(const std::vector<MemoryIndexEntry>& entries,
                                std::optional<std::string_view> platform_filter = std::nullopt);

// --- reading the index from the back end -----------------------------------

// The entries for a filter (normalised first), from one call of the back
// end's memory list (`backend::memory_list`), in its order. Throws when the call
// fails.
std::vector<MemoryIndexEntry> fetch_memory_entries(std::optional<std::string_view> platform_filter = std::nullopt);

// Writes "[recall_index] could not fetch memory index: <error>" to standard
// output.
void report_memory_index_failure(const std::string& error);

// The entries for a filter (normalised first). A failed list call writes
// "[recall_index] could not fetch memory index: <error>" to standard output
// and gives no entries, so it never fails for back-end reasons.
std::vector<MemoryIndexEntry> iter_memory_entries(std::optional<std::string_view> platform_filter = std::nullopt);

// The index text, or its marker, for a filter. Every call asks the back end
// once; nothing is cached here (the agents keep their prompt per
// conversation).
std::string build_memory_index_text(std::optional<std::string_view> platform_filter = std::nullopt);

// recall_index: the model's way to read the index again, optionally for one
// platform. Unlike the prompt text, a failed fetch is answered as an error,
// never as an empty index.
class RecallIndexTool final : public ToolBase {
public:
    std::string name() const override { return "recall_index"; }
    std::string description() const override;
    Json input_schema() const override;
    ToolResult execute(const Json& input_data, SharedToolState* shared_state = nullptr) override;
};

}  // namespace zephra::tools
