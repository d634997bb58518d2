#include "app/utils/json_text.h"

#include <cmath>
#include <cstdint>
#include <cstring>

#include "app/utils/numfmt.h"
#include "app/utils/text.h"

namespace zephra::utils {

namespace {

void write_value(std::string& out, const Json& v, int indent, int level);

void newline(std::string& out, int indent, int level) {
    out.push_back('\n');
    out.append(static_cast<std::size_t>(indent) * static_cast<std::size_t>(level), ' ');
}

void write_number_float(std::string& out, double d) {
    if (!std::isfinite(d)) {
        out += "null";
        return;
    }
    out += format_float(d);
}

// indent >= 0: dump_indented; kOneLine: dump_text; kCompact: dump_compact.
constexpr int kOneLine = -1;
constexpr int kCompact = -2;

void write_value(std::string& out, const Json& v, int indent, int level) {
    const bool pretty = indent >= 0;
    const char* const item_sep = pretty || indent == kCompact ? "," : ", ";
    const char* const key_sep = indent == kCompact ? ":" : ": ";
    switch (v.type()) {
        case Json::value_t::null:
        case Json::value_t::discarded:
            out += "null";
            return;
        case Json::value_t::boolean:
            out += v.get<bool>() ? "true" : "false";
            return;
        case Json::value_t::number_integer:
            out += std::to_string(v.get<std::int64_t>());
            return;
        case Json::value_t::number_unsigned:
            out += std::to_string(v.get<std::uint64_t>());
            return;
        case Json::value_t::number_float:
            write_number_float(out, v.get<double>());
            return;
        case Json::value_t::string:
            append_json_string(out, v.get_ref<const std::string&>());
            return;
        case Json::value_t::binary: {
            // Not produced by Zephra; written as an array of byte values.
            Json arr = Json::array();
            for (auto b : v.get_binary()) arr.push_back(static_cast<int>(b));
            write_value(out, arr, indent, level);
            return;
        }
        case Json::value_t::array: {
            if (v.empty()) {
                out += "[]";
                return;
            }
            out.push_back('[');
            bool first = true;
            for (const auto& item : v) {
                if (!first) out += item_sep;
                first = false;
                if (pretty) newline(out, indent, level + 1);
                write_value(out, item, indent, level + 1);
            }
            if (pretty) newline(out, indent, level);
            out.push_back(']');
            return;
        }
        case Json::value_t::object: {
            if (v.empty()) {
                out += "{}";
                return;
            }
            out.push_back('{');
            bool first = true;
            for (const auto& [key, item] : v.items()) {
                if (!first) out += item_sep;
                first = false;
                if (pretty) newline(out, indent, level + 1);
                append_json_string(out, key);
                out += key_sep;
                write_value(out, item, indent, level + 1);
            }
            if (pretty) newline(out, indent, level);
            out.push_back('}');
            return;
        }
    }
}

// Whether any of the eight bytes of `w` must be escaped in a JSON string: a
// control character (below 0x20), '"' or '\\'.
bool word_needs_escape(std::uint64_t w) {
    constexpr std::uint64_t ones = 0x0101010101010101ull;
    constexpr std::uint64_t highs = 0x8080808080808080ull;
    auto has_zero = [](std::uint64_t v) { return ((v - ones) & ~v & highs) != 0; };
    const bool below_space = ((w - ones * 0x20) & ~w & highs) != 0;
    return below_space || has_zero(w ^ (ones * '"')) || has_zero(w ^ (ones * '\\'));
}

}  // namespace

void append_json_string(std::string& out, std::string_view raw) {
    static const char hex[] = "0123456789abcdef";
    const std::string repaired = is_valid_utf8(raw) ? std::string() : to_valid_utf8(raw);
    const std::string_view s = repaired.empty() ? raw : std::string_view(repaired);
    out.push_back('"');
    // Bytes that need no escape are copied in runs; only the others are
    // looked at one by one.
    std::size_t run_start = 0;
    std::size_t i = 0;
    while (i < s.size()) {
        std::uint64_t word;
        if (i + 8 <= s.size() && (std::memcpy(&word, s.data() + i, 8), !word_needs_escape(word))) {
            i += 8;
            continue;
        }
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') {
            ++i;
            continue;
        }
        out.append(s.data() + run_start, i - run_start);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                out += "\\u00";
                out.push_back(hex[c >> 4]);
                out.push_back(hex[c & 0xF]);
        }
        run_start = ++i;
    }
    out.append(s.data() + run_start, s.size() - run_start);
    out.push_back('"');
}

bool json_truthy(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null:
        case Json::value_t::discarded:
            return false;
        case Json::value_t::boolean:
            return v.get<bool>();
        case Json::value_t::number_integer:
            return v.get<std::int64_t>() != 0;
        case Json::value_t::number_unsigned:
            return v.get<std::uint64_t>() != 0;
        case Json::value_t::number_float:
            return v.get<double>() != 0.0;
        case Json::value_t::string:
            return !v.get_ref<const std::string&>().empty();
        case Json::value_t::binary:
            return !v.get_binary().empty();
        case Json::value_t::array:
        case Json::value_t::object:
            return !v.empty();
    }
    return true;
}

std::string dump_text(const Json& value) {
    std::string out;
    write_value(out, value, kOneLine, 0);
    return out;
}

std::string dump_compact(const Json& value) {
    std::string out;
    write_value(out, value, kCompact, 0);
    return out;
}

void append_text(std::string& out, const Json& value) { write_value(out, value, -1, 0); }

std::string dump_indented(const Json& value, int indent) {
    if (indent < 0) indent = 0;
    std::string out;
    write_value(out, value, indent, 0);
    return out;
}

}  // namespace zephra::utils
