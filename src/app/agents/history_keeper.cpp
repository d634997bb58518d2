#include "app/agents/history_keeper.h"

#include "app/utils/json_fields.h"
#include "app/utils/text.h"
#include "app/diag/console.h"

#include <QChar>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <map>
#include <set>
#include <stdexcept>
#include <utility>

namespace zephra::agents {

namespace {

// The text value of `key`, "" when absent, null or not text.
std::string_view str_of(const Json& obj, const char* key) {
    const Json& v = utils::member_or_null(obj, key);
    if (v.is_string()) return v.get_ref<const std::string&>();
    return {};
}

// "Present and non-empty" in the loose sense the records use: null, "",
// false, 0 and empty containers are empty.
bool non_empty(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return false;
        case Json::value_t::string: return !v.get_ref<const std::string&>().empty();
        case Json::value_t::array:
        case Json::value_t::object: return !v.empty();
        case Json::value_t::boolean: return v.get<bool>();
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: return v.get<std::int64_t>() != 0;
        case Json::value_t::number_float: return v.get<double>() != 0.0;
        default: return true;
    }
}

// A value as text: text itself, anything else as JSON text.
std::string text_form(const Json& v) {
    if (v.is_string()) return v.get<std::string>();
    return utils::dump_text(v);
}

std::int64_t cp_len(std::string_view s) { return static_cast<std::int64_t>(utils::count_code_points(s)); }

// The text of a model output message's content: the "text" of every
// output_text part run together, or any other content as text.
std::string output_text_of(const Json& content) {
    if (!content.is_array()) return text_form(content);
    std::string text;
    for (const auto& part : content) {
        if (!part.is_object()) throw std::invalid_argument("content part is not a map");
        if (str_of(part, "type") == "output_text") text += text_form(utils::member_or(part, "text", ""));
    }
    return text;
}

std::string cut(std::string_view s, std::size_t n) { return utils::cut_code_points(s, n); }

bool is_blank(std::string_view s) { return utils::trim(s).empty(); }

// JSON text with ", " and ": " and every non-ASCII character as \uXXXX.
void append_ascii_json(std::string& out, const Json& v) {
    switch (v.type()) {
        case Json::value_t::object: {
            out += '{';
            bool first = true;
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (!first) out += ", ";
                first = false;
                out += Json(it.key()).dump(-1, ' ', true, Json::error_handler_t::replace);
                out += ": ";
                append_ascii_json(out, it.value());
            }
            out += '}';
            break;
        }
        case Json::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& e : v) {
                if (!first) out += ", ";
                first = false;
                append_ascii_json(out, e);
            }
            out += ']';
            break;
        }
        case Json::value_t::string:
            out += v.dump(-1, ' ', true, Json::error_handler_t::replace);
            break;
        default:
            out += utils::dump_text(v);
    }
}

// --- images --------------------------------------------------------------

enum class Carrier { screenshot, tool_image, user_image };

struct ImagePos {
    std::size_t item;
    Carrier carrier;
    std::size_t place;
};

// Appends the image positions of one item (in place order) to `out`;
// returns how many it found.
int collect_images(const Json& item, std::size_t index, std::vector<ImagePos>* out) {
    if (!item.is_object()) return 0;
    const std::string_view type = str_of(item, "type");
    if (type == "computer_call_output") {
        const Json& o = utils::member_or_null(item, "output");
        if (o.is_object() && non_empty(utils::member_or_null(o, "image_url"))) {
            if (out) out->push_back({index, Carrier::screenshot, 0});
            return 1;
        }
        return 0;
    }
    if (type == "function_call_output") {
        const Json& urls = utils::member_or_null(item, "image_urls");
        if (!urls.is_array()) return 0;
        int n = 0;
        for (std::size_t k = 0; k < urls.size(); ++k) {
            if (!non_empty(urls[k])) continue;
            ++n;
            if (out) out->push_back({index, Carrier::tool_image, k});
        }
        return n;
    }
    if (str_of(item, "role") == "user") {
        const Json& content = utils::member_or_null(item, "content");
        if (!content.is_array()) return 0;
        int n = 0;
        for (std::size_t k = 0; k < content.size(); ++k) {
            const Json& part = content[k];
            if (part.is_object() && str_of(part, "type") == "input_image") {
                ++n;
                if (out) out->push_back({index, Carrier::user_image, k});
            }
        }
        return n;
    }
    return 0;
}

// A copy of `item` without the dropped places of its "image_urls".
Json prune_tool_images(const Json& item, const std::set<std::size_t>& drop) {
    Json copy = Json::object();
    const Json& urls = utils::member_or_null(item, "image_urls");
    Json kept = Json::array();
    if (urls.is_array()) {
        for (std::size_t k = 0; k < urls.size(); ++k)
            if (!drop.count(k)) kept.push_back(urls[k]);
    }
    for (auto it = item.begin(); it != item.end(); ++it) {
        if (it.key() == "image_urls") {
            if (!kept.empty()) copy["image_urls"] = std::move(kept);
            continue;
        }
        copy[it.key()] = it.value();
    }
    if (!copy.contains("image_urls")) {
        const Json& out = utils::member_or_null(copy, "output");
        if (!copy.contains("output") || (out.is_string() && is_blank(out.get_ref<const std::string&>())))
            copy["output"] = "[image pruned]";
    }
    return copy;
}

// A copy of a user message without the dropped places of its content.
Json prune_user_images(const Json& item, const std::set<std::size_t>& drop) {
    const Json& content = utils::member_or_null(item, "content");
    if (!content.is_array()) return item;
    Json kept = Json::array();
    bool has_text = false;
    for (std::size_t k = 0; k < content.size(); ++k) {
        if (drop.count(k)) continue;
        const Json& part = content[k];
        if (part.is_object() && str_of(part, "type") == "input_text" && part.contains("text")) {
            const Json& t = part["text"];
            if (!t.is_string() || !is_blank(t.get_ref<const std::string&>())) has_text = true;
        }
        kept.push_back(part);
    }
    if (!has_text) kept.push_back(Json{{"type", "input_text"}, {"text", "[image pruned]"}});
    Json copy = Json::object();
    bool had_content = false;
    for (auto it = item.begin(); it != item.end(); ++it) {
        if (it.key() == "content") {
            copy["content"] = kept;
            had_content = true;
        } else {
            copy[it.key()] = it.value();
        }
    }
    if (!had_content) copy["content"] = std::move(kept);
    return copy;
}

bool is_call_type(std::string_view t) { return t == "function_call" || t == "computer_call"; }
bool is_output_type(std::string_view t) {
    return t == "function_call_output" || t == "computer_call_output";
}

// The call id of a call or output item when it takes part in pairing.
std::optional<std::string> pairing_id(const Json& item) {
    const Json& id = utils::member_or_null(item, "call_id");
    if (!non_empty(id)) return std::nullopt;
    if (id.is_string()) return id.get<std::string>();
    if (id.is_number() || id.is_boolean()) return utils::dump_text(id);
    throw std::invalid_argument("call_id is not a plain value");
}

const Json& require_object(const HistoryItem& item) {
    if (!item || !item->is_object()) throw std::invalid_argument("history item is not an object");
    return *item;
}

std::vector<std::string> as_list(const std::vector<std::string>& v) { return v; }

}  // namespace

HistoryItem make_item(Json record) { return std::make_shared<const Json>(std::move(record)); }

Json items_to_json(const HistoryItems& items) {
    Json arr = Json::array();
    for (const auto& it : items) arr.push_back(it ? *it : Json());
    return arr;
}

std::string _strip_zero_width(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t next = utils::code_point_offset(text.substr(i), 1) + i;
        const std::string_view ch = text.substr(i, next - i);
        static const std::string_view zero_width[] = {
            "\xE2\x80\x8B",  // U+200B
            "\xE2\x80\x8C",  // U+200C
            "\xE2\x80\x8D",  // U+200D
            "\xE2\x81\xA0",  // U+2060
            "\xEF\xBB\xBF",  // U+FEFF
            "\xC2\xAD",      // U+00AD
        };
        if (std::find(std::begin(zero_width), std::end(zero_width), ch) == std::end(zero_width))
            out.append(ch);
        i = next;
    }
    return out;
}

// --- HistoryRecord --------------------------------------------------------

Json HistoryRecord::to_json() const {
    Json o = Json::object();
    o["items"] = items_to_json(items);
    o["compress_count"] = compress_count;
    o["compressed_summary"] = compressed_summary;
    return o;
}

void HistoryRecord::write_json(std::string& out) const {
    out += "{\"items\": [";
    bool first = true;
    for (const auto& it : items) {
        if (!first) out += ", ";
        first = false;
        if (it)
            utils::append_text(out, *it);
        else
            out += "null";
    }
    out += "], \"compress_count\": ";
    out += std::to_string(compress_count);
    out += ", \"compressed_summary\": ";
    utils::append_json_string(out, compressed_summary);
    out += '}';
}

// --- HistoryKeeper: appends ---------------------------------------------------

HistoryKeeper::HistoryKeeper() = default;

void HistoryKeeper::add_user_message(std::string_view content, const std::vector<std::string>& image_urls) {
    const std::string text = _strip_zero_width(content);
    Json item = Json::object();
    item["role"] = "user";
    if (!image_urls.empty()) {
        Json parts = Json::array();
        if (!text.empty()) parts.push_back(Json{{"type", "input_text"}, {"text", text}});
        for (const auto& u : image_urls) parts.push_back(Json{{"type", "input_image"}, {"image_url", u}});
        item["content"] = std::move(parts);
    } else {
        item["content"] = text;
    }
    auto rec = make_item(std::move(item));
    std::lock_guard lock(mutex_);
    _items.push_back(std::move(rec));
}

void HistoryKeeper::add_assistant_message(std::string_view content) {
    if (content.empty()) return;
    auto rec = make_item(Json{{"role", "assistant"}, {"content", std::string(content)}});
    std::lock_guard lock(mutex_);
    _items.push_back(std::move(rec));
}

void HistoryKeeper::add_response_output(const Json& output_items) {
    if (!output_items.is_array()) throw std::invalid_argument("output items must be a sequence");
    // Records are built outside the lock; the ones before a bad record are
    // appended all the same.
    std::vector<HistoryItem> recs;
    recs.reserve(output_items.size());
    std::string error;
    for (const auto& r : output_items) {
        if (!r.is_object()) {
            error = "output item is not a map";
            break;
        }
        Json m = Json::object();
        for (auto it = r.begin(); it != r.end(); ++it) {
            if (it.key() == "status" || it.key() == "pending_safety_checks") continue;
            m[it.key()] = it.value();
        }
        recs.push_back(make_item(std::move(m)));
    }
    {
        std::lock_guard lock(mutex_);
        for (auto& r : recs) _items.push_back(std::move(r));
    }
    if (!error.empty()) throw std::invalid_argument(error);
}

void HistoryKeeper::add_function_call_output(std::string_view call_id, std::string_view output,
                                             const std::vector<std::string>& image_urls) {
    Json item = Json::object();
    item["type"] = "function_call_output";
    item["call_id"] = std::string(call_id);
    item["output"] = std::string(output);
    if (!image_urls.empty()) item["image_urls"] = as_list(image_urls);
    auto rec = make_item(std::move(item));
    std::lock_guard lock(mutex_);
    _items.push_back(std::move(rec));
}

void HistoryKeeper::add_computer_call_output(std::string_view call_id, std::string_view screenshot_url) {
    Json item = Json::object();
    item["type"] = "computer_call_output";
    item["call_id"] = std::string(call_id);
    item["output"] = Json{{"type", "computer_screenshot"}, {"image_url", std::string(screenshot_url)}};
    auto rec = make_item(std::move(item));
    std::lock_guard lock(mutex_);
    _items.push_back(std::move(rec));
}

// --- read-outs ----------------------------------------------------------------

HistoryItems HistoryKeeper::items() const {
    std::lock_guard lock(mutex_);
    return _items;
}

std::size_t HistoryKeeper::count() const {
    std::lock_guard lock(mutex_);
    return _items.size();
}

std::optional<std::string> HistoryKeeper::last_item_type() const {
    HistoryItem last;
    {
        std::lock_guard lock(mutex_);
        if (_items.empty()) return std::nullopt;
        last = _items.back();
    }
    const Json& role = utils::member_or_null(*last, "role");
    if (non_empty(role)) {
        if (!role.is_string()) throw std::invalid_argument("item role is not text");
        return role.get<std::string>();
    }
    const Json& type = utils::member_or_null(*last, "type");
    if (type.is_null()) return std::nullopt;
    if (!type.is_string()) throw std::invalid_argument("item type is not text");
    return type.get<std::string>();
}

int HistoryKeeper::count_screenshots_locked() const {
    int n = 0;
    for (const auto& it : _items) n += collect_images(*it, 0, nullptr);
    return n;
}

int HistoryKeeper::count_screenshots() const {
    std::lock_guard lock(mutex_);
    return count_screenshots_locked();
}

// --- model input -------------------------------------------------------------------

HistoryItems HistoryKeeper::api_messages_locked() const {
    HistoryItems out;
    const std::size_t n = _items.size();
    const std::size_t skip = static_cast<std::size_t>(std::max<std::int64_t>(0, _compress_count));
    out.reserve((skip < n ? n - skip : 0) + 2);
    if (_compress_count > 0 && !_compressed_summary.empty()) {
        std::string c = "<history>\nThe first " + std::to_string(_compress_count) +
                        " items have been compressed:\n<compressed_summary>\n" + _compressed_summary +
                        "\n</compressed_summary>\n</history>";
        out.push_back(make_item(Json{{"role", "user"}, {"content", std::move(c)}}));
        out.push_back(make_item(Json{{"role", "assistant"},
                                     {"content", "Understood. I have reviewed the compressed conversation history."}}));
    }
    for (std::size_t i = skip; i < n; ++i) out.push_back(_items[i]);
    return out;
}

HistoryItems HistoryKeeper::get_api_messages() const {
    std::lock_guard lock(mutex_);
    return api_messages_locked();
}

bool HistoryKeeper::needs_image_pruning() const {
    std::lock_guard lock(mutex_);
    const int n = count_screenshots_locked();
    if (!_screenshots_at_last_prune) return n > IMAGE_PRUNE_THRESHOLD;
    return IMAGE_KEEP_LAST + (n - *_screenshots_at_last_prune) > IMAGE_PRUNE_THRESHOLD;
}

HistoryItems HistoryKeeper::pruned_locked(const HistoryItems& msgs, int* dropped) const {
    std::vector<ImagePos> positions;
    for (std::size_t i = 0; i < msgs.size(); ++i) collect_images(*msgs[i], i, &positions);
    const std::size_t total = positions.size();
    *dropped = 0;
    if (total <= static_cast<std::size_t>(IMAGE_KEEP_LAST)) return msgs;
    const std::size_t drop_n = total - IMAGE_KEEP_LAST;
    *dropped = static_cast<int>(drop_n);

    // Dropped places per item (tool and user images), and dropped screenshot call ids.
    std::map<std::size_t, std::set<std::size_t>> places;
    std::set<std::string> dropped_ids;
    for (std::size_t k = 0; k < drop_n; ++k) {
        const ImagePos& p = positions[k];
        if (p.carrier == Carrier::screenshot) {
            const Json& id = utils::member_or_null(*msgs[p.item], "call_id");
            if (id.is_string() && !id.get_ref<const std::string&>().empty())
                dropped_ids.insert(id.get<std::string>());
        } else {
            places[p.item].insert(p.place);
        }
    }

    HistoryItems out;
    out.reserve(msgs.size());
    for (std::size_t i = 0; i < msgs.size(); ++i) {
        const Json& item = *msgs[i];
        const std::string_view type = str_of(item, "type");
        if ((type == "computer_call" || type == "computer_call_output") && !dropped_ids.empty()) {
            const Json& id = utils::member_or_null(item, "call_id");
            if (id.is_string() && dropped_ids.count(id.get<std::string>())) continue;
        }
        auto pl = places.find(i);
        if (pl == places.end() || pl->second.empty()) {
            out.push_back(msgs[i]);
        } else if (type == "function_call_output") {
            out.push_back(make_item(prune_tool_images(item, pl->second)));
        } else if (str_of(item, "role") == "user") {
            out.push_back(make_item(prune_user_images(item, pl->second)));
        } else {
            out.push_back(msgs[i]);
        }
    }
    return out;
}

HistoryItems HistoryKeeper::build_pruned_input() {
    HistoryItems out;
    std::size_t before = 0;
    int dropped = 0;
    {
        std::lock_guard lock(mutex_);
        HistoryItems msgs = api_messages_locked();
        before = msgs.size();
        out = pruned_locked(msgs, &dropped);
        if (dropped == 0) return out;
        _screenshots_at_last_prune = count_screenshots_locked();
    }
    std::string line = "\x1b[33m[Prune] Dropped " + std::to_string(dropped) + " images (" +
                       std::to_string(before) + " \xE2\x86\x92 " + std::to_string(out.size()) +
                       " items), keeping last " + std::to_string(IMAGE_KEEP_LAST) + "\x1b[0m\n";
    diag::console_write(diag::ConsoleStream::out, line);
    return out;
}

HistoryItems HistoryKeeper::get_model_input() const {
    std::lock_guard lock(mutex_);
    HistoryItems msgs = api_messages_locked();
    if (count_screenshots_locked() <= IMAGE_PRUNE_THRESHOLD) return msgs;
    int dropped = 0;
    return pruned_locked(msgs, &dropped);
}

std::vector<std::string> HistoryKeeper::_get_recent_screenshot_urls() const {
    std::vector<std::string> urls;
    {
        std::lock_guard lock(mutex_);
        for (const auto& it : _items) {
            if (str_of(*it, "type") != "computer_call_output") continue;
            const Json& o = utils::member_or_null(*it, "output");
            if (!o.is_object()) continue;
            const Json& u = utils::member_or_null(o, "image_url");
            if (u.is_string() && !u.get_ref<const std::string&>().empty()) urls.push_back(u.get<std::string>());
        }
    }
    if (urls.size() > static_cast<std::size_t>(IMAGE_KEEP_LAST))
        urls.erase(urls.begin(), urls.end() - IMAGE_KEEP_LAST);
    return urls;
}

// --- repair ---------------------------------------------------------------------

bool HistoryKeeper::close_dangling_tool_calls() {
    std::lock_guard lock(mutex_);
    std::set<std::string> calls, outputs;
    for (const auto& it : _items) {
        const Json& item = require_object(it);
        const std::string_view type = str_of(item, "type");
        const bool is_call = is_call_type(type);
        if (!is_call && !is_output_type(type)) continue;
        auto id = pairing_id(item);
        if (!id) continue;
        (is_call ? calls : outputs).insert(std::move(*id));
    }
    if (calls == outputs) return false;  // every call has its output and vice versa

    std::vector<HistoryItem> kept;
    kept.reserve(_items.size());
    std::int64_t removed_in_prefix = 0;
    for (std::size_t i = 0; i < _items.size(); ++i) {
        const Json& item = *_items[i];
        const std::string_view type = str_of(item, "type");
        if (is_call_type(type) || is_output_type(type)) {
            auto id = pairing_id(item);
            if (id && !(calls.count(*id) && outputs.count(*id))) {
                if (static_cast<std::int64_t>(i) < _compress_count) ++removed_in_prefix;
                continue;
            }
        }
        kept.push_back(_items[i]);
    }
    if (kept.size() == _items.size()) return false;
    _items.swap(kept);
    // The summary stands for the items it covered; items removed from inside
    // that prefix shrink it, so no uncovered item slips behind the summary.
    _compress_count -= removed_in_prefix;
    _compress_count = std::min<std::int64_t>(_compress_count, static_cast<std::int64_t>(_items.size()));
    return true;
}

// --- size, compression, transcript ----------------------------------------------------

std::int64_t HistoryKeeper::estimate_tokens() const {
    HistoryItems items = this->items();
    std::int64_t chars = 0;
    for (const auto& p : items) {
        const Json& item = require_object(p);
        const std::string_view role = str_of(item, "role");
        const std::string_view type = str_of(item, "type");
        if (role == "user" || (type != "message" && role == "assistant")) {
            chars += cp_len(text_form(utils::member_or(item, "content", "")));
        } else if (type == "message") {
            chars += cp_len(output_text_of(utils::member_or(item, "content", Json::array())));
        } else if (type == "function_call") {
            chars += cp_len(text_form(utils::member_or_null(item, "arguments")));
        } else if (type == "function_call_output") {
            chars += cp_len(text_form(utils::member_or(item, "output", "")));
        }
    }
    return chars / 4;
}

bool HistoryKeeper::needs_compression(std::int64_t threshold) const { return estimate_tokens() > threshold; }

void HistoryKeeper::compress(std::string_view summary, std::int64_t up_to_index) {
    std::lock_guard lock(mutex_);
    if (up_to_index > static_cast<std::int64_t>(_items.size()))
        throw std::out_of_range("compress: cut beyond the end of the history");
    while (up_to_index > 0 && str_of(*_items[static_cast<std::size_t>(up_to_index - 1)], "role") != "user")
        --up_to_index;
    if (up_to_index <= _compress_count) return;
    if (!_compressed_summary.empty()) {
        _compressed_summary += "\n\n--- Additional history ---\n\n";
        _compressed_summary += summary;
    } else {
        _compressed_summary = std::string(summary);
    }
    _compress_count = up_to_index;
}

namespace {

// Positions in [s, e) of the newest `keep` screenshots, the ones a
// transcript lists by number.
std::set<std::int64_t> kept_screenshot_positions(const HistoryItems& items, std::int64_t s, std::int64_t e,
                                                 std::int64_t keep) {
    std::set<std::int64_t> kept;
    if (keep <= 0) return kept;
    std::vector<std::int64_t> shots;
    for (std::int64_t i = s; i < e; ++i)
        if (str_of(require_object(items[static_cast<std::size_t>(i)]), "type") == "computer_call_output")
            shots.push_back(i);
    const auto n = static_cast<std::size_t>(keep);
    const std::size_t from = shots.size() > n ? shots.size() - n : 0;
    kept.insert(shots.begin() + static_cast<std::ptrdiff_t>(from), shots.end());
    return kept;
}

// A tool's output for a transcript, cut at `max_chars` code points (none
// when 0) with a note of its whole length.
std::string result_text(const Json& item, std::int64_t max_chars) {
    std::string out = text_form(utils::member_or(item, "output", ""));
    if (max_chars > 0) {
        const std::int64_t len = cp_len(out);
        if (len > max_chars)
            out = cut(out, static_cast<std::size_t>(max_chars)) + "\n... (truncated, " + std::to_string(len) +
                  " chars total)";
    }
    return out;
}

}  // namespace

TranscriptText HistoryKeeper::get_uncompressed_text(std::optional<std::int64_t> start, std::optional<std::int64_t> end,
                                                    std::int64_t max_result_chars,
                                                    std::int64_t keep_screenshot_urls) const {
    HistoryItems items;
    std::int64_t cc = 0;
    {
        std::lock_guard lock(mutex_);
        items = _items;
        cc = _compress_count;
    }
    const auto n = static_cast<std::int64_t>(items.size());
    auto norm = [n](std::int64_t v) {
        if (v < 0) v += n;
        return std::clamp<std::int64_t>(v, 0, n);
    };
    const std::int64_t s = norm(start.value_or(cc));
    const std::int64_t e = norm(end.value_or(n));

    const std::set<std::int64_t> kept_shots = kept_screenshot_positions(items, s, e, keep_screenshot_urls);

    TranscriptText result;
    std::vector<std::string> blocks;
    for (std::int64_t i = s; i < e; ++i) {
        const Json& item = require_object(items[static_cast<std::size_t>(i)]);
        const std::string_view role = str_of(item, "role");
        const std::string_view type = str_of(item, "type");
        if (role == "user") {
            blocks.push_back("<user_message>\n" + text_form(utils::member_or(item, "content", "")) +
                             "\n</user_message>");
        } else if (type == "message") {
            const std::string text = output_text_of(utils::member_or(item, "content", Json::array()));
            if (!text.empty()) blocks.push_back("<assistant_message>\n" + text + "\n</assistant_message>");
        } else if (role == "assistant") {
            blocks.push_back("<assistant_message>\n" + text_form(utils::member_or(item, "content", "")) +
                             "\n</assistant_message>");
        } else if (type == "function_call") {
            std::string name = item.contains("name") ? text_form(item["name"]) : std::string("?");
            blocks.push_back("<function_call name=\"" + name + "\">\n" +
                             text_form(utils::member_or_null(item, "arguments")) + "\n</function_call>");
        } else if (type == "function_call_output") {
            blocks.push_back("<function_result>\n" + result_text(item, max_result_chars) + "\n</function_result>");
        } else if (type == "computer_call") {
            std::string actions;
            append_ascii_json(actions, utils::member_or(item, "actions", Json::array()));
            blocks.push_back("<computer_call>\n" + actions + "\n</computer_call>");
        } else if (type == "computer_call_output") {
            if (kept_shots.count(i)) {
                const Json& o = utils::member_or_null(item, "output");
                if (o.is_object()) {
                    const Json& u = utils::member_or_null(o, "image_url");
                    if (non_empty(u)) result.screenshot_urls.push_back(text_form(u));
                }
                blocks.push_back("<computer_result>[screenshot #" + std::to_string(result.screenshot_urls.size()) +
                                 "]</computer_result>");
            } else {
                blocks.push_back("<computer_result>[screenshot]</computer_result>");
            }
        }
    }
    for (std::size_t k = 0; k < blocks.size(); ++k) {
        if (k) result.text += "\n\n";
        result.text += blocks[k];
    }
    return result;
}

// --- display records ------------------------------------------------------------------

Json HistoryKeeper::get_display_messages() const {
    HistoryItems items = this->items();
    Json out = Json::array();
    for (const auto& p : items) {
        const Json& item = require_object(p);
        const std::string_view role = str_of(item, "role");
        const std::string_view type = str_of(item, "type");
        auto value_or = [&](const char* key, Json def) { return utils::member_or(item, key, std::move(def)); };
        if (role == "user" && type.empty()) {
            out.push_back(Json{{"role", "user"}, {"content", value_or("content", "")}});
        } else if (type == "message" || (role == "assistant" && type.empty())) {
            const Json content = value_or("content", "");
            const std::string text = content.is_null() ? std::string() : output_text_of(content);
            if (!text.empty()) out.push_back(Json{{"role", "assistant"}, {"content", text}});
        } else if (type == "function_call") {
            out.push_back(Json{{"role", "tool_call"},
                               {"name", value_or("name", nullptr)},
                               {"arguments", value_or("arguments", nullptr)},
                               {"call_id", value_or("call_id", nullptr)}});
        } else if (type == "function_call_output") {
            out.push_back(Json{{"role", "tool_result"},
                               {"call_id", value_or("call_id", nullptr)},
                               {"output", value_or("output", "")}});
        } else if (type == "computer_call") {
            out.push_back(Json{{"role", "computer_call"},
                               {"call_id", value_or("call_id", nullptr)},
                               {"actions", value_or("actions", Json::array())}});
        } else if (type == "computer_call_output") {
            const Json o = value_or("output", Json::object());
            Json shot = o.is_object() ? (o.contains("image_url") ? o["image_url"] : Json()) : Json("");
            out.push_back(Json{{"role", "computer_result"},
                               {"call_id", value_or("call_id", nullptr)},
                               {"screenshot_url", std::move(shot)}});
        }
    }
    return out;
}

// --- persistence --------------------------------------------------------------------------

HistoryRecord HistoryKeeper::to_dict() const {
    std::lock_guard lock(mutex_);
    return HistoryRecord{_items, _compress_count, _compressed_summary};
}

void HistoryKeeper::clear() {
    std::lock_guard lock(mutex_);
    _items.clear();
    _compress_count = 0;
    _compressed_summary.clear();
    _screenshots_at_last_prune.reset();
}

// --- per-run state ----------------------------------------------------------------------------

std::optional<std::string> HistoryKeeper::cached_system_prompt() const {
    std::lock_guard lock(mutex_);
    return _cached_system_prompt;
}

void HistoryKeeper::set_cached_system_prompt(std::string prompt) {
    std::lock_guard lock(mutex_);
    _cached_system_prompt = std::move(prompt);
}

std::string HistoryKeeper::resolve_system_prompt(const std::function<std::string()>& build) {
    if (auto cached = cached_system_prompt()) return *cached;
    std::string prompt = build();
    std::lock_guard lock(mutex_);
    if (!_cached_system_prompt) _cached_system_prompt = prompt;
    return *_cached_system_prompt;
}

std::int64_t HistoryKeeper::compress_count() const {
    std::lock_guard lock(mutex_);
    return _compress_count;
}

std::string HistoryKeeper::compressed_summary() const {
    std::lock_guard lock(mutex_);
    return _compressed_summary;
}

std::optional<int> HistoryKeeper::screenshots_at_last_prune() const {
    std::lock_guard lock(mutex_);
    return _screenshots_at_last_prune;
}

}  // namespace zephra::agents
