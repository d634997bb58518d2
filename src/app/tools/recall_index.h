#pragma once

// The memory index: one line per long-term memory entry kept on the back
// end ("- platform/topic — short description"), used in the agents' system
// prompts and by the recall_index tool.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

}  // namespace zephra::tools
