#pragma once

// Records in which the back end's REST calls (cloud_calls.h) hand over their
// results: the signed-in user, memory entries in summary and in full, the
// outcome of a memory update, a web-search hit and the stored record of a
// processed recording. Plain values: they check and convert nothing, compare
// field by field, and every field can be assigned after construction.
// Fields without a default are constructor arguments, so a record cannot be
// made without them.

#include "app/utils/json_text.h"

#include <string>
#include <utility>

namespace zephra::backend {

// The signed-in user as the back end describes it.
struct UserInfo {
    std::string id;
    std::string username;
    std::string email;
    std::string avatar;
    bool is_internal = false;

    explicit UserInfo(std::string id, std::string username = "", std::string email = "",
                      std::string avatar = "", bool is_internal = false)
        : id(std::move(id)),
          username(std::move(username)),
          email(std::move(email)),
          avatar(std::move(avatar)),
          is_internal(is_internal) {}

    // The account id under the name the session file and data layout use.
    const std::string& user_id() const { return id; }

    bool operator==(const UserInfo&) const = default;
};

// One entry of the memory list.
struct MemoryEntrySummary {
    std::string platform;
    std::string topic;
    std::string short_description;

    MemoryEntrySummary(std::string platform, std::string topic, std::string short_description = "")
        : platform(std::move(platform)), topic(std::move(topic)), short_description(std::move(short_description)) {}

    bool operator==(const MemoryEntrySummary&) const = default;
};

// One memory entry in full. The time stamps are the back end's texts.
struct MemoryEntry {
    std::string platform;
    std::string topic;
    std::string short_description;
    std::string body;
    std::string created_at;
    std::string updated_at;

    MemoryEntry(std::string platform, std::string topic, std::string short_description = "", std::string body = "",
                std::string created_at = "", std::string updated_at = "")
        : platform(std::move(platform)),
          topic(std::move(topic)),
          short_description(std::move(short_description)),
          body(std::move(body)),
          created_at(std::move(created_at)),
          updated_at(std::move(updated_at)) {}

    bool operator==(const MemoryEntry&) const = default;
};

// The outcome of a memory update; both fields are required.
struct MemoryUpdateResult {
    bool ok;
    std::string message;

    MemoryUpdateResult(bool ok, std::string message) : ok(ok), message(std::move(message)) {}

    bool operator==(const MemoryUpdateResult&) const = default;
};

// One hit of the back end's web search. `index` is the hit's position in the
// reply, counted from 0 (skipped elements count too).
struct SearchResult {
    int index = 0;
    std::string source;
    std::string url;
    std::string title;
    std::string snippet;

    bool operator==(const SearchResult&) const = default;
};

// The back end's stored record of a processed recording. `info` is a JSON
// object of its own for every record.
struct VideoInfo {
    std::string vid;
    Json info = Json::object();
    std::string created_at;
    std::string updated_at;

    explicit VideoInfo(std::string vid, Json info = Json::object(), std::string created_at = "",
                       std::string updated_at = "")
        : vid(std::move(vid)), info(std::move(info)), created_at(std::move(created_at)), updated_at(std::move(updated_at)) {}

    bool operator==(const VideoInfo&) const = default;
};

}  // namespace zephra::backend
