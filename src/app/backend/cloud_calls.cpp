#include "app/backend/cloud_calls.h"

#include "app/backend/endpoint_map.h"
#include "app/diag/span_clock.h"
#include "app/utils/error_kind.h"
#include "app/utils/json_fields.h"
#include "app/utils/text.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

namespace zephra::backend {

namespace {

Json transcription_fallback(const std::string& error) {
    Json f = Json::object();
    f["segments"] = Json::array();
    f["duration"] = 0.0;
    f["language"] = "";
    f["error"] = error;
    return f;
}

bool is_five_digits(const std::string& s) {
    if (s.size() != 5) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

}  // namespace

std::string _path(std::string_view suffix) {
    while (!suffix.empty() && suffix.front() == '/') suffix.remove_prefix(1);
    std::string p(API_V1);
    p += '/';
    p += suffix;
    return p;
}

// Called inside a handler of `e`: the caller sees a runtime_error with the
// same text, the AuthError nested inside it.
[[noreturn]] void _handle_auth_error(const AuthError& e) { std::throw_with_nested(std::runtime_error(e.what())); }

// Runs one back-end request (a call of net_toolbox()); a failed sign-in
// reaches the caller as above.
template <class Request>
Json _request(Request&& request) {
    try {
        return request();
    } catch (const AuthError& e) {
        _handle_auth_error(e);
    }
}

bool _usable(const Json& obj, std::string_view key) {
    return utils::given_member(obj, key, utils::Unset::falsy) != nullptr;
}

std::string _member_text(const Json& obj, std::string_view key, const std::string& fallback) {
    return utils::member_text(obj, key, {utils::Unset::falsy}, fallback);
}

UserInfo _user_info_from_api(const Json& data) {
    return UserInfo(_member_text(data, "id", _member_text(data, "user_id")), _member_text(data, "username"),
                    _member_text(data, "email"), _member_text(data, "avatar"), _usable(data, "is_internal"));
}

// ---------------------------------------------------------------------------

UserInfo get_user() {
    Json data = _request([&] { return net_toolbox().get(_path("user")); });
    if (!data.is_object()) throw std::runtime_error("invalid user response");
    return _user_info_from_api(data);
}

std::vector<MemoryEntrySummary> memory_list(const std::optional<std::string>& platform) {
    Json body = Json::object();
    const bool filtered = platform && !platform->empty();
    if (filtered) body["platform"] = *platform;
    span_clock().log("memory_list_start", {{"platform", filtered ? *platform : std::string("all")}});

    Json data;
    try {
        data = net_toolbox().post(_path("memory/list"), body);
    } catch (const AuthError& e) {
        span_clock().log("memory_list_end", {{"error", std::string(e.what())}});
        _handle_auth_error(e);
    }

    const Json& entries = utils::member_or_null(data, "entries");
    const bool usable = utils::json_truthy(entries);
    span_clock().log("memory_list_end", {{"entries", usable && entries.is_array() ? static_cast<long long>(entries.size()) : 0LL}});
    std::vector<MemoryEntrySummary> out;
    if (!usable) return out;
    if (!entries.is_array()) throw std::runtime_error("invalid memory list response");
    out.reserve(entries.size());
    for (const Json& e : entries) {
        if (!e.is_object()) throw std::runtime_error("invalid memory list response");
        out.emplace_back(_member_text(e, "platform"), _member_text(e, "topic"), _member_text(e, "short_description"));
    }
    return out;
}

std::optional<MemoryEntry> memory_read(const std::string& platform, const std::string& topic) {
    Json body = Json::object();
    body["platform"] = platform;
    body["topic"] = topic;
    Json data = _request([&] { return net_toolbox().post(_path("memory/read"), body); });
    if (!data.is_object() || !_usable(data, "found")) return std::nullopt;
    return MemoryEntry(_member_text(data, "platform", platform), _member_text(data, "topic", topic),
                       _member_text(data, "short_description"), _member_text(data, "body"),
                       _member_text(data, "created_at"), _member_text(data, "updated_at"));
}

MemoryUpdateResult memory_update(const std::string& platform, const std::string& topic,
                                 const std::string& short_description, const Json& memory_old_string,
                                 const Json& memory_new_string) {
    Json body = Json::object();
    body["platform"] = platform;
    body["topic"] = topic;
    body["short_description"] = short_description;
    body["memory_old_string"] = memory_old_string;
    body["memory_new_string"] = memory_new_string;
    Json data = _request([&] { return net_toolbox().post(_path("memory/update"), body); });
    if (!data.is_object()) return MemoryUpdateResult(false, "Error: empty response from backend.");
    return MemoryUpdateResult(_usable(data, "ok"), _member_text(data, "message"));
}

bool memory_delete(const std::string& platform, const std::string& topic) {
    Json body = Json::object();
    body["platform"] = platform;
    body["topic"] = topic;
    Json data = _request([&] { return net_toolbox().del(_path("memory"), body); });
    return data.is_object() && _usable(data, "ok");
}

// ---------------------------------------------------------------------------

std::string _quote_segment(std::string_view s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    for (unsigned char c : s) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
    return out;
}

std::string upload_file(const std::string& file_bytes, const std::string& filename, const std::string& content_type) {
    std::vector<FilePart> files{{"file", filename, file_bytes, content_type}};
    RequestOptions opts;
    opts.base_url = backend::endpoint_map::get_upload_base_url();  // asked at every upload
    Json data = _request([&] { return net_toolbox().post(_path("file/upload"), std::nullopt, opts, std::move(files)); });
    // An upload is only of use with its hosted URL: a reply without one is a
    // failure, never an empty success that would put "" where an image goes.
    const std::string url = data.is_object() ? _member_text(data, "url") : std::string();
    if (url.empty()) throw std::runtime_error("upload response missing url");
    return url;
}

std::vector<SearchResult> net_lookup(const std::string& query, int count) {
    const int n = std::clamp(count, 1, 50);
    RequestOptions opts;
    opts.params = QueryParams{{"query", query}, {"count", std::to_string(n)}};
    opts.timeout = Timeout(20.0);
    Json data = _request([&] { return net_toolbox().get(_path("search"), opts); });
    std::vector<SearchResult> out;
    const Json& items = utils::member_or_null(data, "items");
    if (!utils::json_truthy(items)) return out;
    if (items.is_number() || items.is_boolean()) throw std::invalid_argument("search items is not a list");
    if (!items.is_array()) return out;  // an object's names or a text's characters hold no hit
    int index = 0;
    for (const Json& item : items) {
        if (item.is_object()) {
            SearchResult r;
            r.index = index;
            r.source = _member_text(item, "source");
            r.url = _member_text(item, "url");
            r.title = _member_text(item, "title");
            r.snippet = _member_text(item, "snippet");
            out.push_back(std::move(r));
        }
        ++index;
    }
    return out;
}

std::string video_write(const Json& info, const std::string& vid) {
    Json body = Json::object();
    body["vid"] = vid;
    body["info"] = info;
    Json data = _request([&] { return net_toolbox().post(_path("video"), body); });
    if (!data.is_object() || !_usable(data, "vid")) throw std::runtime_error("video write returned empty vid");
    return _member_text(data, "vid");
}

VideoInfo video_read(const std::string& vid) {
    Json data;
    try {
        data = net_toolbox().get(_path("video/") + _quote_segment(vid));
    } catch (const AuthError& e) {
        if (e.status == 404) std::throw_with_nested(std::runtime_error("video not found: " + vid));
        _handle_auth_error(e);
    }
    if (!data.is_object()) throw std::runtime_error("invalid video response");
    const Json& info = utils::member_or_null(data, "info");
    return VideoInfo(_member_text(data, "vid", vid), info.is_object() ? info : Json::object(),
                     _member_text(data, "created_at"), _member_text(data, "updated_at"));
}

std::string recording_allocate_id() {
    Json data = _request([&] { return net_toolbox().post(_path("recording/allocate_id"), Json::object()); });
    if (!data.is_object()) throw std::runtime_error("invalid recording allocate response");
    const std::string rec_id = utils::trim(_member_text(data, "rec_id"));
    if (rec_id.empty()) throw std::runtime_error("backend returned an empty rec_id");
    // The id becomes part of a directory name ("rec_<id>"): only its
    // documented form passes, never a path or anything else.
    if (!is_five_digits(rec_id)) throw std::runtime_error("invalid recording allocate response");
    return rec_id;
}

Json audio_transcribe(const std::string& audio_url, const std::string& language) {
    Json body = Json::object();
    body["audio_url"] = audio_url;
    body["language"] = language.empty() ? std::string("auto") : language;
    Json data;
    try {
        data = net_toolbox().post(_path("audio/transcribe"), body);
    } catch (const AuthError& e) {
        _handle_auth_error(e);
    } catch (const std::exception& e) {
        return transcription_fallback("upstream_failed: " + exception_type_name(e) + "('" + e.what() + "')");
    }
    if (!data.is_object()) return transcription_fallback("invalid_response");
    if (!data.contains("error")) data["error"] = nullptr;
    return data;
}

}  // namespace zephra::backend
