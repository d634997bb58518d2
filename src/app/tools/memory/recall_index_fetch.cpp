// The memory index read from the back end, and the index text the agents put
// into their system prompts.

#include "app/tools/memory/recall_index.h"

#include "app/backend/cloud_calls.h"
#include "app/diag/console.h"

#include <cstdio>
#include <exception>
#include <utility>

namespace zephra::tools {

std::vector<MemoryIndexEntry> fetch_memory_entries(std::optional<std::string_view> platform_filter) {
    std::vector<MemoryIndexEntry> out;
    for (auto& e : backend::memory_list(normalize_platform_filter(platform_filter)))
        out.push_back({std::move(e.platform), std::move(e.topic), std::move(e.short_description)});
    return out;
}

void report_memory_index_failure(const std::string& error) {
    const std::string line = "[recall_index] could not fetch memory index: " + error + "\n";
    diag::console_write(diag::ConsoleStream::out, line);
}

std::vector<MemoryIndexEntry> iter_memory_entries(std::optional<std::string_view> platform_filter) {
    try {
        return fetch_memory_entries(platform_filter);
    } catch (const std::exception& e) {
        report_memory_index_failure(e.what());
        return {};
    }
}

std::string build_memory_index_text(std::optional<std::string_view> platform_filter) {
    const std::optional<std::string> platform = normalize_platform_filter(platform_filter);
    return format_memory_index(iter_memory_entries(platform), platform);
}

}  // namespace zephra::tools
