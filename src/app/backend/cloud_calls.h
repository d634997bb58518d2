#pragma once

// Typed calls of the Ovik back end's REST API. Each is a plain blocking
// function: it builds a path under "/api/v1", sends one request through the
// request engine (net_toolbox.h: bearer token, encrypted body, retries, one
// token refresh, envelope unwrapping) and turns the reply data into a record
// of schemas.h.
//
// Errors: a failed exchange (the engine's AuthError) becomes a
// std::runtime_error with the same text, the AuthError nested as its cause
// (see zephra::cause_of). Reply shapes that cannot be used are runtime errors
// with fixed texts, given per call below.
//
// Reading reply members: a member is "usable" when it is present and not
// null, false, zero, "", [] or {}; a usable member read as text gives a JSON
// string as itself, an integer in decimal and any other value in its JSON
// text form; an unusable one gives the fallback ("" unless stated).

#include "app/net/net_toolbox.h"
#include "app/backend/schemas.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zephra::backend {

inline constexpr std::string_view API_V1 = "/api/v1";

// "/api/v1/" followed by `suffix` without its leading "/" characters.
std::string _path(std::string_view suffix);

// Raises std::runtime_error with the text of `e`, `e` nested as its cause.
[[noreturn]] void _handle_auth_error(const AuthError& e);

// Reply-member readers shared by the calls.
bool _usable(const Json& obj, std::string_view key);
std::string _member_text(const Json& obj, std::string_view key, const std::string& fallback = "");

UserInfo _user_info_from_api(const Json& data);

// ---------------------------------------------------------------------------
// User and memory

// GET /api/v1/user. Reply data that is no object: "invalid user response".
UserInfo get_user();

// POST /api/v1/memory/list with {"platform"} (or {} for all platforms).
// Writes "memory_list_start"/"memory_list_end" to the timing log. Entries
// that are not objects (or an "entries" that is no list) fail the whole call
// with "invalid memory list response".
std::vector<MemoryEntrySummary> memory_list(const std::optional<std::string>& platform = std::nullopt);

// POST /api/v1/memory/read with {"platform", "topic"}; nothing when the
// reply has no usable "found".
std::optional<MemoryEntry> memory_read(const std::string& platform, const std::string& topic);

// POST /api/v1/memory/update with the five members in this order, each as
// given (the edit texts are normally texts, but any value a caller received
// is passed on unchanged).
MemoryUpdateResult memory_update(const std::string& platform, const std::string& topic,
                                 const std::string& short_description, const Json& memory_old_string,
                                 const Json& memory_new_string);

// DELETE /api/v1/memory with {"platform", "topic"}; whether "ok" is usable.
bool memory_delete(const std::string& platform, const std::string& topic);

// ---------------------------------------------------------------------------
// Uploads, search, video records, recording ids and transcription

// POST /api/v1/file/upload, a multipart form with the one part "file", to
// the upload base of the endpoint map (asked at every call). The hosted URL
// from the reply's "url"; a reply without a usable one (or no object) is
// "upload response missing url", never an empty success.
std::string upload_file(const std::string& file_bytes, const std::string& filename = "image.jpeg",
                        const std::string& content_type = "image/jpeg");

// GET /api/v1/search?query=...&count=... (count clamped into 1..50), with a
// 20 s limit. Hits come from the reply's "items"; elements that are not
// objects are skipped but keep their position. "items" holding a number or
// true is std::invalid_argument.
std::vector<SearchResult> net_lookup(const std::string& query, int count = 5);

// POST /api/v1/video with {"vid", "info"}; the id the back end reports.
// Reply without a usable "vid": "video write returned empty vid".
std::string video_write(const Json& info, const std::string& vid = "");

// GET /api/v1/video/<vid, percent-encoded as one path segment>. HTTP 404:
// "video not found: <vid>"; reply that is no object: "invalid video response".
VideoInfo video_read(const std::string& vid);

// POST /api/v1/recording/allocate_id with {}; the "rec_id" of the reply,
// trimmed. The id names a directory, so only its documented form (five
// decimal digits) is accepted: anything else is "invalid recording allocate
// response", as is a reply that is no object; an empty id is "backend
// returned an empty rec_id".
std::string recording_allocate_id();

// POST /api/v1/audio/transcribe with {"audio_url", "language"} ("auto" for
// an empty language). The reply object with "error" ensured (null when the
// reply has none); a reply that is no object gives the fallback
// {"segments": [], "duration": 0.0, "language": "", "error": "invalid_response"},
// a failure other than a back-end error the same object with "error"
// "upstream_failed: <kind>('<message>')". A back-end error is raised.
Json audio_transcribe(const std::string& audio_url, const std::string& language = "auto");

// `s` as one URL path segment: every byte outside A-Z a-z 0-9 - . _ ~ as %XX.
std::string _quote_segment(std::string_view s);

}  // namespace zephra::backend
