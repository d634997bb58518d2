#pragma once

// Parsing JSON that comes from outside the program (HTTP bodies, back-end
// replies, stream lines, files a user or another program can write) with a
// bound on nesting.
//
// Building, copying, comparing and writing a JSON tree recurse once per
// nesting level: a body of a few hundred kilobytes of nested brackets
// overflows the stack. These readers first scan the text once (brackets
// outside strings) and refuse a text nested deeper than MAX_JSON_DEPTH before
// anything is built. The refusal is a `Json::parse_error` (a std::exception),
// so callers that handle malformed JSON handle it too. Every other text they
// refuse is a `Json::parse_error` as well, a number beyond a double's range
// ("1e999") included.
//
// They build the tree the library's parser builds (members in the order read;
// a key read again keeps its first place and takes the last value) in time
// linear in the text: the library's own ordered builder looks each key up by
// a scan of the object, n²/2 comparisons for n members.

#include "app/utils/json_text.h"

#include <cstddef>
#include <string_view>

namespace zephra::utils {

// Arrays and objects inside each other, counting the outermost one.
inline constexpr std::size_t MAX_JSON_DEPTH = 512;

// The deepest nesting of brackets outside strings, scanning at most until it
// passes `stop_above` (a text is never read further than needed to know it is
// too deep).
std::size_t json_nesting_depth(std::string_view text, std::size_t stop_above = MAX_JSON_DEPTH);

// True when `text` is nested at most MAX_JSON_DEPTH deep.
bool json_depth_ok(std::string_view text);

// Json::parse(text) for outside input: throws Json::parse_error when the text
// is nested too deeply or is not JSON.
Json parse_json_limited(std::string_view text);
// The same with a parser callback (see nlohmann's parser_callback_t): it is
// called with the events and depths the library's parser gives, and what it
// rejects is left out; nothing inside a rejected part is shown to it.
Json parse_json_limited(std::string_view text, const Json::parser_callback_t& callback);
// Never throws: a discarded value (`is_discarded()`) for a text that is too
// deep or not JSON, like Json::parse(text, nullptr, false).
Json parse_json_or_discarded(std::string_view text);

// The message of the refusal.
std::string json_too_deep_text();

}  // namespace zephra::utils
