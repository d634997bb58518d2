#pragma once

// JSON values and the text forms Zephra writes them in.
//
// `Json` keeps object keys in the order they were inserted or read, so files
// and wire bodies come back out in the order they were written.
//
// Three writers, all keeping non-ASCII characters as themselves (never "\u"
// escapes) and never throwing on invalid UTF-8 inside strings (each ill-formed
// sequence becomes U+FFFD):
//
//   dump_text      one line, ", " between items and ": " after keys:
//                  {"a": 1, "b": [true, null], "c": "中文"}
//   dump_compact   one line, "," and ":" without blanks (the form of request
//                  bodies; what nlohmann's dump() writes, but several times
//                  faster on the long strings of inline images):
//                  {"a":1,"b":[true,null],"c":"中文"}
//   dump_indented  one item per line, nested levels indented by `indent`
//                  spaces, "," at the end of a line and ": " after keys, no
//                  line break after the last brace; empty containers stay
//                  "{}" and "[]":
//                  {
//                    "a": 1,
//                    "b": [
//                      true
//                    ]
//                  }
//
// Floating-point numbers use the shortest round-trip text with a forced
// fractional part (see numfmt.h: 1.0, 0.1, 1e-05, 1e+16). A non-finite
// number cannot be written as JSON and is written as null.
// Control characters in strings are escaped (\n, \t, \", \\, \u001b, ...).

#include <nlohmann/json.hpp>

#include <string>

namespace zephra {

using Json = nlohmann::ordered_json;

namespace utils {

std::string dump_text(const Json& value);
// Appends the dump_text form of `value` to `out` (no temporary copy).
void append_text(std::string& out, const Json& value);
std::string dump_compact(const Json& value);
std::string dump_indented(const Json& value, int indent = 2);

// The usual JSON truth: false, null, 0, 0.0, "", [] and {} are false;
// everything else (the text "false" included) is true.
bool json_truthy(const Json& value);

// Appends `s` as a quoted JSON string in the form above.
void append_json_string(std::string& out, std::string_view s);

}  // namespace utils
}  // namespace zephra
