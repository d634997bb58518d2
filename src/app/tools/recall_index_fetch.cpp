// The memory index read from the back end: the list call (replaceable) and
// the index text the agents put into their system prompts.

#include "app/tools/recall_index.h"

#include "app/ovik/cloud_calls.h"

#include <cstdio>
#include <exception>
#include <mutex>
#include <utility>

namespace zephra::tools {

namespace {

std::mutex& call_mutex() {
    static std::mutex m;
    return m;
}

MemoryListCall& installed_call() {
    static MemoryListCall call;
    return call;
}

MemoryListCall current_call() {
    std::lock_guard lock(call_mutex());
    return installed_call();
}

std::vector<MemoryIndexEntry> list_from_backend(const std::optional<std::string>& platform) {
    std::vector<MemoryIndexEntry> out;
    for (auto& e : ovik::memory_list(platform))
        out.push_back({std::move(e.platform), std::move(e.topic), std::move(e.short_description)});
    return out;
}

}  // namespace

void set_memory_list_call(MemoryListCall call) {
    std::lock_guard lock(call_mutex());
    installed_call() = std::move(call);
}

std::vector<MemoryIndexEntry> fetch_memory_entries(std::optional<std::string_view> platform_filter) {
    const std::optional<std::string> platform = normalize_platform_filter(platform_filter);
    MemoryListCall call = current_call();
    return call ? call(platform) : list_from_backend(platform);
}

void report_memory_index_failure(const std::string& error) {
    const std::string line = "[recall_index] could not fetch memory index: " + error + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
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
