#pragma once

// Small readers for the loosely typed maps the gateway and the history
// store hand the provider: a member with a fallback, the "absent or empty"
// test, and the text form of a value.

#include "app/utils/json_fields.h"
#include "app/utils/json_text.h"

#include <string>
#include <utility>

namespace zephra::agents::providers {

// map[key], or `fallback` when the key is absent (null stays null).
using utils::member_or;

// map[key] without a copy, or `fallback` (which must outlive the result).
inline const Json& member_ref(const Json& map, const char* key, const Json& fallback) {
    const Json* v = utils::find_member(map, key);
    return v ? *v : fallback;
}

// Shared fallbacks for member_ref.
inline const Json& empty_text_json() {
    static const Json value = "";
    return value;
}
inline const Json& null_json() {
    static const Json value;
    return value;
}

// Null, "" and empty containers.
inline bool is_missing_or_empty(const Json& value) {
    if (value.is_string()) return value.get_ref<const std::string&>().empty();
    return value.is_null() || ((value.is_array() || value.is_object()) && value.empty());
}

// Loose emptiness: as is_missing_or_empty, plus false and zero.
inline bool is_falsy(const Json& value) {
    if (is_missing_or_empty(value)) return true;
    if (value.is_boolean()) return !value.get<bool>();
    if (value.is_number_integer()) return value.get<std::int64_t>() == 0;
    if (value.is_number_unsigned()) return value.get<std::uint64_t>() == 0;
    if (value.is_number_float()) return value.get<double>() == 0.0;
    return false;
}

// Text unchanged; any other value in its one-line JSON form.
inline std::string text_form(const Json& value) {
    return value.is_string() ? value.get<std::string>() : utils::dump_text(value);
}

}  // namespace zephra::agents::providers
