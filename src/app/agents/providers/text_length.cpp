#include "app/agents/providers/text_length.h"

#include "app/utils/numfmt.h"
#include "app/utils/text.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace zephra::agents::providers {

namespace {

// Bytes the escaped form of `s` adds to it: one for the two-character
// escapes, five for "\u00XX". Eight bytes at a time while none of them needs
// an escape.
std::size_t escape_extra(std::string_view s) {
    constexpr std::uint64_t ones = 0x0101010101010101ull;
    constexpr std::uint64_t highs = 0x8080808080808080ull;
    auto has_zero = [](std::uint64_t v) { return ((v - ones) & ~v & highs) != 0; };
    std::size_t extra = 0;
    std::size_t i = 0;
    while (i < s.size()) {
        if (i + 8 <= s.size()) {
            std::uint64_t w;
            std::memcpy(&w, s.data() + i, 8);
            const bool below_space = ((w - ones * 0x20) & ~w & highs) != 0;
            if (!below_space && !has_zero(w ^ (ones * '"')) && !has_zero(w ^ (ones * '\\'))) {
                i += 8;
                continue;
            }
        }
        const auto c = static_cast<unsigned char>(s[i++]);
        switch (c) {
            case '"': case '\\': case '\n': case '\r': case '\t': case '\b': case '\f':
                extra += 1;
                break;
            default:
                if (c < 0x20) extra += 5;
        }
    }
    return extra;
}

std::size_t string_length(std::string_view s) {
    if (utils::is_valid_utf8(s)) return 2 + s.size() + escape_extra(s);
    const std::string repaired = utils::to_valid_utf8(s);
    return 2 + repaired.size() + escape_extra(repaired);
}

template <class N>
std::size_t digits_of(N n) {
    char buf[24];
    return static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, n).ptr - buf);
}

}  // namespace

std::size_t text_length(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null:
        case Json::value_t::discarded:
            return 4;
        case Json::value_t::boolean:
            return v.get<bool>() ? 4 : 5;
        case Json::value_t::number_integer:
            return digits_of(v.get<std::int64_t>());
        case Json::value_t::number_unsigned:
            return digits_of(v.get<std::uint64_t>());
        case Json::value_t::number_float: {
            const double d = v.get<double>();
            return std::isfinite(d) ? utils::format_float(d).size() : 4;
        }
        case Json::value_t::string:
            return string_length(v.get_ref<const std::string&>());
        case Json::value_t::binary:
            return utils::dump_text(v).size();  // never in a request
        case Json::value_t::array: {
            if (v.empty()) return 2;
            std::size_t n = 2 + 2 * (v.size() - 1);  // brackets, ", " between items
            for (const auto& item : v) n += text_length(item);
            return n;
        }
        case Json::value_t::object: {
            if (v.empty()) return 2;
            std::size_t n = 2 + 2 * (v.size() - 1) + 2 * v.size();  // braces, ", ", ": "
            for (const auto& [key, item] : v.items()) n += string_length(key) + text_length(item);
            return n;
        }
    }
    return 0;
}

}  // namespace zephra::agents::providers
