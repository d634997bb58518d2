#pragma once

// The quoted form of a text as messages and console lines show it: between
// single quotes, or double quotes when the text holds a single quote and no
// double quote; backslash and the quote in use escaped, tab/line feed/
// carriage return as \t \n \r, other unprintable characters (controls,
// format characters, separators other than the plain space, unassigned
// code points) as \xhh, \uhhhh or \Uhhhhhhhh; printable characters of any
// script unchanged.
//
//   quoted_text("OK")       -> 'OK'
//   quoted_text("it's")     -> "it's"
//   quoted_list({"a", "b"}) -> ['a', 'b']

#include <string>
#include <string_view>
#include <vector>

namespace zephra::utils {

std::string quoted_text(std::string_view text);
// "[" + the items in quoted form joined by ", " + "]"; "[]" when empty.
std::string quoted_list(const std::vector<std::string>& items);

// Whether quoted_text shows a code point as itself: the plain space and
// every character that is no control, format character, surrogate,
// private-use or unassigned code point, or separator.
bool is_printable(char32_t cp);

// The text trimmed of Unicode white space, without one pair of enclosing
// quotes: when at least two characters remain and the first and last are
// the same quote character (" or '), the text between them; otherwise the
// trimmed text. Mismatched quotes and a lone quote stay.
//
//   unquote("  'a b' ") -> a b
//   unquote("\"x'")     -> "x'
std::string unquote(std::string_view text);

}  // namespace zephra::utils
