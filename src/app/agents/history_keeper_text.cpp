// The size, compression and readable forms of the history store: the token
// estimate, compression behind a summary, the transcript of uncompressed
// items and the display records.

#include "app/agents/history_keeper.h"
#include "app/agents/history_keeper_p.h"

#include "app/utils/json_fields.h"
#include "app/utils/text.h"

#include <algorithm>
#include <set>
#include <stdexcept>
#include <utility>

namespace zephra::agents {

using namespace history_detail;

namespace {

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
                    if (utils::json_truthy(u)) result.screenshot_urls.push_back(text_form(u));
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

}  // namespace zephra::agents
