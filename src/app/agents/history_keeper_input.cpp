// The model input of the history store: the compressed summary in front of
// the items after it, and image pruning (the newest images kept, the older
// ones dropped from copies of their records).

#include "app/agents/history_keeper.h"
#include "app/agents/history_keeper_p.h"

#include "app/diag/console.h"
#include "app/utils/json_fields.h"
#include "app/utils/json_object_builder.h"
#include "app/utils/text.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

namespace zephra::agents {

using namespace history_detail;

namespace {

bool is_blank(std::string_view s) { return utils::trim(s).empty(); }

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
        if (o.is_object() && utils::json_truthy(utils::member_or_null(o, "image_url"))) {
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
            if (!utils::json_truthy(urls[k])) continue;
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
    utils::JsonObjectBuilder members;  // `copy[key] = value` would scan copy for every member
    const Json& urls = utils::member_or_null(item, "image_urls");
    Json kept = Json::array();
    if (urls.is_array()) {
        for (std::size_t k = 0; k < urls.size(); ++k)
            if (!drop.count(k)) kept.push_back(urls[k]);
    }
    for (auto it = item.begin(); it != item.end(); ++it) {
        if (it.key() == "image_urls") {
            if (!kept.empty()) members.set("image_urls", std::move(kept));
            continue;
        }
        members.set(it.key(), it.value());
    }
    Json copy = members.take();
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
    utils::JsonObjectBuilder members;
    bool had_content = false;
    for (auto it = item.begin(); it != item.end(); ++it) {
        if (it.key() == "content") {
            members.set("content", kept);
            had_content = true;
        } else {
            members.set(it.key(), it.value());
        }
    }
    if (!had_content) members.set("content", std::move(kept));
    return members.take();
}

}  // namespace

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

}  // namespace zephra::agents
