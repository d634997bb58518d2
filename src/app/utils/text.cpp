#include "app/utils/text.h"

#include <cstdint>
#include <cstring>

namespace zephra::utils {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Reads one code point starting at s[i]. Returns the number of bytes taken
// (at least 1) and sets `ok` to whether they formed a valid sequence. An
// invalid sequence consumes its maximal ill-formed subpart: the lead byte and
// any continuation bytes that were still acceptable at their position.
std::size_t next_code_point(std::string_view s, std::size_t i, char32_t& cp, bool& ok) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    ok = false;
    cp = kReplacement;
    if (b0 < 0x80) {
        cp = b0;
        ok = true;
        return 1;
    }
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    char32_t value = 0;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
        value = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        value = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        value = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 1;  // stray continuation byte or impossible lead byte
    }
    std::size_t k = 1;
    for (; k < len; ++k) {
        if (i + k >= s.size()) return k;
        const auto b = static_cast<unsigned char>(s[i + k]);
        const unsigned char l = (k == 1) ? lo : 0x80;
        const unsigned char h = (k == 1) ? hi : 0xBF;
        if (b < l || b > h) return k;
        value = (value << 6) | (b & 0x3F);
    }
    cp = value;
    ok = true;
    return len;
}

}  // namespace

bool is_unicode_space(char32_t cp) {
    if (cp >= 0x09 && cp <= 0x0D) return true;
    if (cp >= 0x1C && cp <= 0x20) return true;
    switch (cp) {
        case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
        case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return cp >= 0x2000 && cp <= 0x200A;
    }
}

std::string trim_left(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        char32_t cp;
        bool ok;
        std::size_t n = next_code_point(s, i, cp, ok);
        if (!ok || !is_unicode_space(cp)) break;
        i += n;
    }
    return std::string(s.substr(i));
}

std::string trim_right(std::string_view s) {
    std::size_t end = 0;  // byte just after the last non-space code point
    std::size_t i = 0;
    while (i < s.size()) {
        char32_t cp;
        bool ok;
        std::size_t n = next_code_point(s, i, cp, ok);
        i += n;
        if (!ok || !is_unicode_space(cp)) end = i;
    }
    return std::string(s.substr(0, end));
}

std::string trim(std::string_view s) { return trim_right(trim_left(s)); }

bool is_valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        // Plain ASCII, eight bytes at a time (long texts are mostly ASCII).
        std::uint64_t word;
        if (i + 8 <= s.size() && (std::memcpy(&word, s.data() + i, 8), (word & 0x8080808080808080ull) == 0)) {
            i += 8;
            continue;
        }
        char32_t cp;
        bool ok;
        i += next_code_point(s, i, cp, ok);
        if (!ok) return false;
    }
    return true;
}

void append_utf8(std::string& out, char32_t cp) {
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = kReplacement;
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::u16string utf16_units(char32_t cp) {
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = kReplacement;
    if (cp < 0x10000) return std::u16string(1, static_cast<char16_t>(cp));
    cp -= 0x10000;
    return {static_cast<char16_t>(0xD800 + (cp >> 10)), static_cast<char16_t>(0xDC00 + (cp & 0x3FF))};
}

std::string utf16_to_utf8(std::u16string_view units) {
    std::string out;
    out.reserve(units.size());
    for (std::size_t i = 0; i < units.size(); ++i) {
        char32_t cp = units[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (units[i + 1] - 0xDC00);
            ++i;
        }
        append_utf8(out, cp);  // a lone surrogate becomes U+FFFD there
    }
    return out;
}

std::string to_valid_utf8(std::string_view s) {
    if (is_valid_utf8(s)) return std::string(s);
    std::string out;
    out.reserve(s.size() + 8);
    std::size_t i = 0;
    while (i < s.size()) {
        char32_t cp;
        bool ok;
        std::size_t n = next_code_point(s, i, cp, ok);
        if (ok)
            out.append(s.substr(i, n));
        else
            append_utf8(out, kReplacement);
        i += n;
    }
    return out;
}

std::u32string decode_utf8(std::string_view s) {
    std::u32string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        char32_t cp;
        bool ok;
        i += next_code_point(s, i, cp, ok);
        out.push_back(cp);
    }
    return out;
}

std::string encode_utf8(std::u32string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char32_t cp : s) append_utf8(out, cp);
    return out;
}

std::size_t code_point_offset(std::string_view s, std::size_t n) {
    std::size_t i = 0;
    for (std::size_t k = 0; k < n && i < s.size(); ++k) {
        char32_t cp;
        bool ok;
        i += next_code_point(s, i, cp, ok);
    }
    return i;
}

std::size_t count_code_points(std::string_view s) {
    std::size_t count = 0;
    std::size_t i = 0;
    while (i < s.size()) {
        char32_t cp;
        bool ok;
        i += next_code_point(s, i, cp, ok);
        ++count;
    }
    return count;
}

std::string cut_code_points(std::string_view s, std::size_t n) {
    return std::string(s.substr(0, code_point_offset(s, n)));
}

}  // namespace zephra::utils
