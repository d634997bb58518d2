#pragma once

// UTF-8 text helpers. Every length, count and cut in Zephra is in Unicode
// code points (never bytes, never UTF-16 units), and text arriving from
// outside (files, child processes, the network) may hold invalid UTF-8 that
// must be repaired, not rejected.

#include <cstddef>
#include <string>
#include <string_view>

namespace zephra::utils {

// True for the Unicode white-space characters: U+0009..U+000D, U+001C..U+001F,
// U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
// U+205F and U+3000. U+200B (zero width space) and U+FEFF are not white space.
bool is_unicode_space(char32_t cp);

// Removes Unicode white space from both ends / the start / the end. Invalid
// bytes are never white space and are kept as they are.
std::string trim(std::string_view s);
std::string trim_left(std::string_view s);
std::string trim_right(std::string_view s);

// True when `s` is well-formed UTF-8 (no overlong forms, no surrogates, no
// code point above U+10FFFF).
bool is_valid_utf8(std::string_view s);

// Decodes `s` replacing every ill-formed sequence by U+FFFD, one replacement
// per maximal ill-formed subpart (the same result as a strict decoder with
// "replace" error handling). Valid input comes back unchanged.
std::string to_valid_utf8(std::string_view s);

// Decodes to code points, with the same replacement rule.
std::u32string decode_utf8(std::string_view s);
// Encodes code points; surrogates and values above U+10FFFF become U+FFFD.
std::string encode_utf8(std::u32string_view s);
void append_utf8(std::string& out, char32_t cp);
// The UTF-16 units of one code point (a surrogate pair above U+FFFF);
// surrogates and values above U+10FFFF become U+FFFD.
std::u16string utf16_units(char32_t cp);
// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string utf16_to_utf8(std::u16string_view units);

// Number of code points; each ill-formed subpart counts as one (as it would
// after repair).
std::size_t count_code_points(std::string_view s);

// The first `n` code points of `s` (all of it when shorter). Never splits a
// sequence; ill-formed subparts count as one and are kept as they are.
std::string cut_code_points(std::string_view s, std::size_t n);

// Byte offset just after the first `n` code points (s.size() when shorter).
std::size_t code_point_offset(std::string_view s, std::size_t n);

}  // namespace zephra::utils
