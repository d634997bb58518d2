// The memory index read from the back end: the list call (replaceable) and
// the index text the agents put into their system prompts.

#include "app/tools/recall_index.h"

#include "app/net_toolbox.h"

#include <cstdio>
#include <exception>
#include <mutex>
#include <stdexcept>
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

// A record field as text: strings as they are, null / false / 0 / empty as
// "", anything else as its JSON text.
std::string field_text(const Json& entry, const char* key) {
    auto it = entry.find(key);
    if (it == entry.end()) return {};
    const Json& v = *it;
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null() || (v.is_boolean() && !v.get<bool>()) || (v.is_number() && v == 0) ||
        ((v.is_array() || v.is_object()) && v.empty()))
        return {};
    if (v.is_boolean()) return "True";
    return utils::dump_text(v);
}

}  // namespace

void set_memory_list_call(MemoryListCall call) {
    std::lock_guard lock(call_mutex());
    installed_call() = std::move(call);
}

std::vector<MemoryIndexEntry> request_memory_list(const std::optional<std::string>& platform,
                                                  const std::optional<std::string>& base_url) {
    Json body = Json::object();
    if (platform && !platform->empty()) body["platform"] = *platform;
    RequestOptions opts;
    opts.base_url = base_url;
    const Json data = net_toolbox().post("/api/v1/memory/list", body, opts);
    std::vector<MemoryIndexEntry> out;
    if (!data.is_object()) return out;
    auto it = data.find("entries");
    if (it == data.end() || !it->is_array()) return out;
    for (const Json& entry : *it) {
        if (!entry.is_object()) throw std::runtime_error("memory list entry is not an object");
        out.push_back({field_text(entry, "platform"), field_text(entry, "topic"),
                       field_text(entry, "short_description")});
    }
    return out;
}

std::vector<MemoryIndexEntry> fetch_memory_entries(std::optional<std::string_view> platform_filter) {
    const std::optional<std::string> platform = normalize_platform_filter(platform_filter);
    MemoryListCall call = current_call();
    return call ? call(platform) : request_memory_list(platform);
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
