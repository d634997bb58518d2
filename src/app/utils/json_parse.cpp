#include "app/utils/json_parse.h"

#include "app/utils/json_object_builder.h"

#include <cstring>
#include <deque>
#include <string>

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

// Builds the tree from the parser's events. Objects are built through a
// JsonObjectBuilder (the library's own builder inserts each key with the
// object's linear scan: n²/2 comparisons for n keys), arrays by moving each
// value in. A callback sees the events nlohmann's parser callbacks see; a
// part it rejects is skipped whole, without further calls inside it.
class TreeReader {
public:
    using string_t = Json::string_t;
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using binary_t = Json::binary_t;

    TreeReader(const Json::parser_callback_t* callback, bool throw_errors)
        : callback_(callback), throw_errors_(throw_errors) {}

    bool null() { return scalar(Json(nullptr)); }
    bool boolean(bool v) { return scalar(Json(v)); }
    bool number_integer(number_integer_t v) { return scalar(Json(v)); }
    bool number_unsigned(number_unsigned_t v) { return scalar(Json(v)); }
    bool number_float(number_float_t v, const string_t&) { return scalar(Json(v)); }
    bool string(string_t& v) { return scalar(Json(std::move(v))); }
    bool binary(binary_t& v) { return scalar(Json::binary(std::move(v))); }

    bool start_object(std::size_t) { return start(true); }
    bool start_array(std::size_t) { return start(false); }
    bool end_object() { return end(); }
    bool end_array() { return end(); }

    bool key(string_t& k) {
        if (skipped_levels_ > 0) return true;
        Frame& top = frames_.back();
        top.key_kept = true;
        if (callback_) {
            Json shown(k);
            top.key_kept = (*callback_)(depth(), Json::parse_event_t::key, shown);
        }
        top.key = std::move(k);
        return true;
    }

    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) {
        failed_ = true;
        if (!throw_errors_) return false;
        if (const auto* refused = dynamic_cast<const Json::parse_error*>(&e)) throw *refused;
        // A number beyond a double's range comes as out_of_range: the text is
        // refused all the same, as the parse error callers handle.
        std::string_view what = e.what();
        if (const auto cut = what.find("] "); cut != std::string_view::npos) what.remove_prefix(cut + 2);
        throw Json::parse_error::create(101, position, std::string(what), nullptr);
    }

    bool failed() const { return failed_; }
    Json take_result() { return std::move(result_); }

private:
    struct Frame {
        explicit Frame(bool object) : is_object(object), array(object ? Json() : Json::array()) {}
        bool is_object;
        Json array;
        JsonObjectBuilder object;
        std::string key;      // the member whose value is being read
        bool key_kept = true;  // the callback's answer for that key
    };

    int depth() const { return static_cast<int>(frames_.size()); }

    // Whether a value read now would be stored (its key was not rejected).
    bool slot_kept() const { return frames_.empty() || !frames_.back().is_object || frames_.back().key_kept; }

    void place(Json value) {
        if (frames_.empty()) {
            result_ = std::move(value);
            return;
        }
        Frame& top = frames_.back();
        if (top.is_object) {
            if (top.key_kept) top.object.set(std::move(top.key), std::move(value));
        } else {
            top.array.push_back(std::move(value));
        }
    }

    bool scalar(Json value) {
        if (skipped_levels_ > 0 || !slot_kept()) return true;
        if (callback_ && !(*callback_)(depth(), Json::parse_event_t::value, value)) {
            if (frames_.empty()) result_ = Json(Json::value_t::discarded);
            return true;
        }
        place(std::move(value));
        return true;
    }

    bool start(bool object) {
        if (skipped_levels_ > 0 || !slot_kept()) {
            ++skipped_levels_;
            return true;
        }
        if (callback_) {
            Json discarded(Json::value_t::discarded);
            const auto event = object ? Json::parse_event_t::object_start : Json::parse_event_t::array_start;
            if (!(*callback_)(depth(), event, discarded)) {
                if (frames_.empty()) result_ = Json(Json::value_t::discarded);
                ++skipped_levels_;
                return true;
            }
        }
        frames_.emplace_back(object);
        return true;
    }

    bool end() {
        if (skipped_levels_ > 0) {
            --skipped_levels_;
            return true;
        }
        Frame& top = frames_.back();
        Json value = top.is_object ? top.object.take() : std::move(top.array);
        const bool object = top.is_object;
        frames_.pop_back();
        if (callback_) {
            const auto event = object ? Json::parse_event_t::object_end : Json::parse_event_t::array_end;
            if (!(*callback_)(depth(), event, value)) {
                if (frames_.empty()) result_ = Json(Json::value_t::discarded);
                return true;
            }
        }
        place(std::move(value));
        return true;
    }

    const Json::parser_callback_t* callback_;
    bool throw_errors_;
    // Frames never move (the builders index their own members).
    std::deque<Frame> frames_;
    std::size_t skipped_levels_ = 0;
    Json result_;
    bool failed_ = false;
};

// Reads a text whose depth has been checked; a discarded value on failure
// when errors are not thrown.
Json read_tree(std::string_view text, const Json::parser_callback_t* callback, bool throw_errors) {
    TreeReader reader(callback, throw_errors);
    Json::sax_parse(text.begin(), text.end(), &reader);
    if (reader.failed()) return Json(Json::value_t::discarded);
    Json result = reader.take_result();
    // As the library's parser: a top-level value a callback rejected is null.
    if (result.is_discarded()) result = nullptr;
    return result;
}

}  // namespace

Json parse_json_limited(std::string_view text) {
    check_depth(text);
    return read_tree(text, nullptr, true);
}

Json parse_json_limited(std::string_view text, const Json::parser_callback_t& callback) {
    check_depth(text);
    return read_tree(text, callback ? &callback : nullptr, true);
}

Json parse_json_or_discarded(std::string_view text) {
    if (!json_depth_ok(text)) return Json(Json::value_t::discarded);
    return read_tree(text, nullptr, false);
}

}  // namespace zephra::utils
