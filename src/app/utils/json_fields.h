#pragma once

// Readers for the members of loosely typed JSON objects (tool arguments,
// back-end replies, stored records): one place that says which members count
// as not given, what a member that is not text reads as, and how a whole
// number is read from a value that may be a number, a flag or decimal text.

#include "app/utils/json_text.h"

#include <optional>
#include <string>
#include <string_view>

namespace zephra::utils {

// The member `key` of `obj`; nullptr when `obj` is no object or has no such
// member.
const Json* find_member(const Json& obj, std::string_view key);

// The member `key` of `obj`, or a null value (shared, never destroyed) when
// there is none.
const Json& member_or_null(const Json& obj, std::string_view key);

// A copy of the member `key` of `obj`, or `fallback` when there is none
// (a null member stays null).
Json member_or(const Json& obj, std::string_view key, Json fallback);

// Which members read as not given, so that a reader answers its fallback.
enum class Unset {
    absent,          // only a missing member; null is a value like any other
    absent_or_null,  // a missing member or null
    falsy,           // a missing member or a false value (json_truthy): null, false, 0, "", [], {}
};

// The member `key` of `obj`, or nullptr when it reads as not given.
const Json* given_member(const Json& obj, std::string_view key, Unset unset);

// What a given member that is not a string reads as.
enum class NonText {
    json_text,  // its one-line dump_text form: 5, 1.0, true, null, [1, 2], {"a": 1}
    empty,      // ""
    error,      // std::invalid_argument (see TextRule::error_text)
};

struct TextRule {
    Unset unset = Unset::absent_or_null;
    NonText non_text = NonText::json_text;
    // The message of NonText::error; by default "<key> must be a string, got
    // <the value as compact JSON>".
    std::string (*error_text)(std::string_view key, const Json& value) = nullptr;
};

// A string member as it is, `fallback` when the member is not given, any
// other value as `rule.non_text` says.
std::string member_text(const Json& obj, std::string_view key, const TextRule& rule = {},
                        std::string_view fallback = {});

// The white space a decimal text may carry around its digits.
enum class Blanks {
    unicode,            // utils::trim's set
    space_tab_newline,  // only ' ', '\t' and '\n'
};

// A whole number read from a value: whole numbers as they are, true and
// false as 1 and 0, fractions cut toward zero, and decimal text (an optional
// sign and ASCII digits, blanks around them) parsed. None for any other value
// and for one outside the range of long long.
std::optional<long long> whole_number(const Json& v, Blanks blanks = Blanks::unicode);

}  // namespace zephra::utils
