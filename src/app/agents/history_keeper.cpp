// The history store: its records, appends, read-outs, the repair of unpaired
// tool calls, clearing and the per-conversation state. Model input and image
// pruning are in history_keeper_input.cpp, size, compression, transcript and
// display records in history_keeper_text.cpp, loading and the developer
// listing in history_keeper_io.cpp.

#include "app/agents/history_keeper.h"
#include "app/agents/history_keeper_p.h"

#include "app/utils/json_fields.h"
#include "app/utils/json_object_builder.h"
#include "app/utils/text.h"

#include <algorithm>
#include <set>
#include <stdexcept>
#include <utility>

namespace zephra::agents {

using namespace history_detail;

namespace {

bool is_call_type(std::string_view t) { return t == "function_call" || t == "computer_call"; }
bool is_output_type(std::string_view t) {
    return t == "function_call_output" || t == "computer_call_output";
}

// The call id of a call or output item when it takes part in pairing.
std::optional<std::string> pairing_id(const Json& item) {
    const Json& id = utils::member_or_null(item, "call_id");
    if (!utils::json_truthy(id)) return std::nullopt;
    if (id.is_string()) return id.get<std::string>();
    if (id.is_number() || id.is_boolean()) return utils::dump_text(id);
    throw std::invalid_argument("call_id is not a plain value");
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
        utils::JsonObjectBuilder m;  // `m[key] = value` would scan m for every member
        for (auto it = r.begin(); it != r.end(); ++it) {
            if (it.key() == "status" || it.key() == "pending_safety_checks") continue;
            m.set(it.key(), it.value());
        }
        recs.push_back(make_item(m.take()));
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
    if (utils::json_truthy(role)) {
        if (!role.is_string()) throw std::invalid_argument("item role is not text");
        return role.get<std::string>();
    }
    const Json& type = utils::member_or_null(*last, "type");
    if (type.is_null()) return std::nullopt;
    if (!type.is_string()) throw std::invalid_argument("item type is not text");
    return type.get<std::string>();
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
