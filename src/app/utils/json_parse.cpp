#include "app/utils/json_parse.h"

#include <cstring>

namespace zephra::utils {

std::size_t json_nesting_depth(std::string_view text, std::size_t stop_above) {
    // The parser reads strings the same way: a quote opens one, a backslash
    // takes the next byte along, the next plain quote closes it. Up to the
    // first error the parser reports, its view and this one agree, so a text
    // this scan finds shallow enough never nests deeper in the parser.
    const char* p = text.data();
    const char* const end = p + text.size();
    std::size_t depth = 0;
    std::size_t deepest = 0;
    while (p < end) {
        const char c = *p++;
        if (c == '[' || c == '{') {
            if (++depth > deepest) {
                deepest = depth;
                if (deepest > stop_above) return deepest;
            }
        } else if (c == ']' || c == '}') {
            if (depth > 0) --depth;
        } else if (c == '"') {
            for (;;) {
                // Skip to the next quote or backslash in one step.
                const void* q = std::memchr(p, '"', static_cast<std::size_t>(end - p));
                const char* quote = q ? static_cast<const char*>(q) : end;
                const void* b = std::memchr(p, '\\', static_cast<std::size_t>(quote - p));
                if (b) {
                    p = static_cast<const char*>(b) + 2;
                    if (p >= end) return deepest;
                    continue;
                }
                p = quote == end ? end : quote + 1;
                break;
            }
        }
    }
    return deepest;
}

bool json_depth_ok(std::string_view text) { return json_nesting_depth(text) <= MAX_JSON_DEPTH; }

std::string json_too_deep_text() {
    return "JSON nested deeper than " + std::to_string(MAX_JSON_DEPTH) + " levels";
}

namespace {

void check_depth(std::string_view text) {
    if (!json_depth_ok(text)) throw Json::parse_error::create(101, 0, json_too_deep_text(), nullptr);
}

// The parser reports a number beyond a double's range ("1e999") as
// out_of_range, not parse_error: the text is refused all the same, so it
// leaves as the parse error callers handle.
template <class Parse>
Json refused_as_parse_error(Parse&& parse) {
    try {
        return parse();
    } catch (const Json::out_of_range& e) {
        std::string_view what = e.what();
        if (const auto cut = what.find("] "); cut != std::string_view::npos) what.remove_prefix(cut + 2);
        throw Json::parse_error::create(101, 0, std::string(what), nullptr);
    }
}

}  // namespace

Json parse_json_limited(std::string_view text) {
    check_depth(text);
    return refused_as_parse_error([&] { return Json::parse(text.begin(), text.end()); });
}

Json parse_json_limited(std::string_view text, const Json::parser_callback_t& callback) {
    check_depth(text);
    return refused_as_parse_error([&] { return Json::parse(text.begin(), text.end(), callback); });
}

Json parse_json_or_discarded(std::string_view text) {
    if (!json_depth_ok(text)) return Json(Json::value_t::discarded);
    return Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
}

}  // namespace zephra::utils
