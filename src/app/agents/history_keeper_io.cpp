// Loading a persisted history record, and the developer listing of items.

#include "app/agents/history_keeper.h"
#include "app/utils/private_files.h"
#include "app/utils/time_text.h"

#include "app/data/crypto.h"
#include "app/data/paths.h"
#include "app/data/user_options.h"
#include "app/utils/atomic_file.h"
#include "app/utils/json_fields.h"
#include "app/utils/quoted_text.h"
#include "app/utils/text.h"
#include "app/diag/console.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <stdexcept>
#include <system_error>

namespace zephra::agents {

namespace {

// A record the operations of the store can work on: an object whose "role"
// and "type" are text (or absent) and whose "call_id" is a plain value.
bool usable_item(const Json& item) {
    if (!item.is_object()) return false;
    for (const char* key : {"role", "type"}) {
        const Json& v = utils::member_or_null(item, key);
        if (!v.is_null() && !v.is_string()) return false;
    }
    const Json& id = utils::member_or_null(item, "call_id");
    if (id.is_object() || id.is_array()) return false;
    if (utils::member_or_null(item, "type") == "message") {
        const Json& content = utils::member_or_null(item, "content");
        if (content.is_array())
            for (const auto& part : content)
                if (!part.is_object()) return false;
    }
    return true;
}

std::string timestamp_text() {
    return utils::time_text(std::chrono::system_clock::now(), "%Y%m%d-%H%M%S");
}

// Writes the record to a new file in the set-aside folder (never replacing
// one); returns its path, or an error text. The record holds the user's
// messages and tool output, so it is scrambled like the conversation file it
// came from (crypto's `decrypt` gives back its JSON text).
std::string set_aside(const Json& data, bool* ok) {
    *ok = false;
    std::string bytes;
    try {
        bytes = encrypt(utils::dump_text(data));
    } catch (const std::exception& e) {
        return std::string("cannot scramble the record: ") + e.what();
    }
    const std::filesystem::path dir = history_set_aside_folder();
    std::error_code ec;
    utils::create_folders(dir, ec);
    if (ec) return "cannot create " + dir.string() + ": " + ec.message();
    const std::string stem = "history-" + timestamp_text();
    std::filesystem::path target = dir / (stem + ".data");
    for (int n = 2; std::filesystem::exists(target, ec) && n < 10000; ++n)
        target = dir / (stem + "-" + std::to_string(n) + ".data");
    auto written = utils::replace_file(target, bytes);
    if (!written) return written.error;
    *ok = true;
    return target.string();
}

}  // namespace

std::filesystem::path history_set_aside_folder() { return paths::user_data_dir() / "set_aside"; }

std::shared_ptr<HistoryKeeper> HistoryKeeper::from_dict(const Json& data) { return _from_record(data, false); }

std::shared_ptr<HistoryKeeper> HistoryKeeper::from_dict(Json&& data) { return _from_record(data, true); }

// `take`: `data` is the caller's own object and may be emptied; records are
// moved out only when the whole record is readable, so one that is set aside
// still holds everything it came with.
std::shared_ptr<HistoryKeeper> HistoryKeeper::_from_record(const Json& data, bool take) {
    if (!data.is_object()) throw std::invalid_argument("history record is not an object");
    auto keeper = std::make_shared<HistoryKeeper>();
    std::vector<std::string> problems;

    const Json* list = nullptr;
    const char* list_key = "items";
    if (data.contains("items")) {
        list = &data["items"];
    } else if (data.contains("messages")) {
        list = &data["messages"];
        list_key = "messages";
    }
    std::int64_t count = 0;
    if (data.contains("compress_count")) {
        const Json& c = data["compress_count"];
        if (c.is_number_integer() && c.get<std::int64_t>() >= 0)
            count = c.get<std::int64_t>();
        else
            problems.push_back("\"compress_count\" is not a whole number");
    }
    if (data.contains("compressed_summary")) {
        const Json& s = data["compressed_summary"];
        if (s.is_string())
            keeper->_compressed_summary = s.get<std::string>();
        else
            problems.push_back("\"compressed_summary\" is not text");
    }

    std::size_t total = 0, bad = 0;
    if (list && !list->is_array()) {
        problems.push_back(std::string("\"") + list_key + "\" is not a list");
    } else if (list) {
        total = list->size();
        take = take && problems.empty() && std::all_of(list->begin(), list->end(), usable_item);
        keeper->_items.reserve(total);
        std::int64_t bad_in_prefix = 0;
        for (std::size_t i = 0; i < list->size(); ++i) {
            const Json& item = (*list)[i];
            if (!usable_item(item)) {
                ++bad;
                if (static_cast<std::int64_t>(i) < count) ++bad_in_prefix;
                continue;
            }
            if (take)
                keeper->_items.push_back(make_item(std::move(const_cast<Json&>(item))));
            else
                keeper->_items.push_back(make_item(item));
        }
        // The summary covers the same real items as before.
        count -= bad_in_prefix;
        if (bad) problems.push_back(std::to_string(bad) + " unreadable item(s)");
    }
    keeper->_compress_count = std::min<std::int64_t>(count, static_cast<std::int64_t>(keeper->_items.size()));

    if (!problems.empty()) {
        std::string why;
        for (const auto& p : problems) why += (why.empty() ? "" : "; ") + p;
        bool ok = false;
        const std::string where = set_aside(data, &ok);
        std::string line = "[HistoryKeeper] conversation history partly unreadable (" + why + "): loaded " +
                           std::to_string(keeper->_items.size()) + " of " + std::to_string(total) + " items; " +
                           (ok ? "original record kept in " + where
                               : "could not keep the original record: " + where) +
                           "\n";
        diag::console_write(diag::ConsoleStream::out, line);
    }
    return keeper;
}

// --- debug listing ----------------------------------------------------------------------

namespace {

const char kEsc = '\x1b';

std::string cut(std::string_view s, std::size_t n) { return utils::cut_code_points(s, n); }

std::string as_text(const Json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return {};
    return utils::dump_text(v);
}

// One line, as a quoted literal without its quotes.
std::string escaped(std::string_view s) {
    const std::string quoted = utils::quoted_text(s);
    return quoted.substr(1, quoted.size() - 2);
}

// A tool's output cut short, with the references of its images.
std::string call_output_summary(const Json& item) {
    const std::string out = as_text(utils::member_or_null(item, "output"));
    std::string s = cut(out, 200);
    if (utils::count_code_points(out) > 200) s += "...";
    const Json& urls = utils::member_or_null(item, "image_urls");
    if (urls.is_array() && !urls.empty()) {
        s += " +images=[";
        bool first = true;
        for (const auto& u : urls) {
            const std::string ref = as_text(u);
            if (ref.empty()) continue;
            if (!first) s += ", ";
            first = false;
            s += cut(_fmt_image_ref(ref), 80);
        }
        s += "]";
    }
    return s;
}

// The types of the first five desktop actions, and how many more follow.
std::string computer_call_summary(const Json& item) {
    const Json& actions = utils::member_or_null(item, "actions");
    std::string s = "[";
    std::size_t n = actions.is_array() ? actions.size() : 0;
    for (std::size_t k = 0; k < n && k < 5; ++k) {
        if (k) s += ", ";
        const Json& a = actions[k];
        s += a.is_object() ? (a.contains("type") ? as_text(a["type"]) : "?") : as_text(a);
    }
    s += "]";
    if (n > 5) s += " +" + std::to_string(n - 5) + " more";
    return s;
}

// Each content part in short: its text cut, an image by its reference, any
// other part by its type.
std::string content_parts_summary(const Json& content) {
    std::string s;
    bool first = true;
    for (const auto& part : content) {
        if (!first) s += " | ";
        first = false;
        const std::string ptype = as_text(utils::member_or_null(part, "type"));
        if (ptype == "output_text" || ptype == "input_text") {
            s += cut(as_text(utils::member_or_null(part, "text")), 100);
        } else if (ptype == "input_image") {
            const std::string ref = cut(_fmt_image_ref(as_text(utils::member_or_null(part, "image_url"))), 80);
            s += ref.empty() ? std::string("[image]") : "[image: " + ref + "]";
        } else {
            s += "[" + ptype + "]";
        }
    }
    return s;
}

std::string item_summary(const Json& item) {
    const std::string type = as_text(utils::member_or_null(item, "type"));
    if (type == "function_call") {
        const std::string name = item.contains("name") ? as_text(item["name"]) : "?";
        return name + "(" + cut(as_text(utils::member_or_null(item, "arguments")), 200) + ")";
    }
    if (type == "function_call_output") return call_output_summary(item);
    if (type == "computer_call") return computer_call_summary(item);
    if (type == "computer_call_output") {
        const Json& o = utils::member_or_null(item, "output");
        const std::string ref = o.is_object() ? as_text(utils::member_or_null(o, "image_url")) : std::string();
        return "[screenshot: " + cut(_fmt_image_ref(ref), 120) + "]";
    }
    if (type == "reasoning" || type == "reasoning_summary") {
        std::string text;
        const Json& summary = utils::member_or_null(item, "summary");
        if (summary.is_array())
            for (const auto& e : summary) text += cut(as_text(utils::member_or_null(e, "text")), 100);
        if (text.empty()) return "[reasoning]";
        return "[reasoning] " + cut(text, 120);
    }
    const Json& content = utils::member_or_null(item, "content");
    if (type == "message") {
        if (content.is_array()) {
            std::string joined;
            bool first = true;
            for (const auto& part : content) {
                if (as_text(utils::member_or_null(part, "type")) != "output_text") continue;
                if (!first) joined += " ";
                first = false;
                joined += as_text(utils::member_or_null(part, "text"));
            }
            return cut(joined, 200);
        }
        return cut(as_text(content), 200);
    }
    if (content.is_array()) return content_parts_summary(content);
    const std::string text = as_text(content);
    std::string s = escaped(cut(text, 200));
    if (utils::count_code_points(text) > 200) s += "...";
    return s;
}

}  // namespace

std::string _fmt_image_ref(std::string_view url) {
    if (url.empty()) return {};
    if (url.rfind("data:image/", 0) == 0) {
        const std::size_t comma = url.find(',');
        const std::string_view head = url.substr(0, comma);
        return std::string(head) + ",<" + std::to_string(utils::count_code_points(url) / 1024) + "KiB b64>";
    }
    return std::string(url);
}

std::string HistoryKeeper::format_debug_listing(const HistoryItems* items, std::string_view tag) const {
    const HistoryItems list = items ? *items : this->items();
    const std::string rule(60, '=');
    std::string out = "\n";
    out += kEsc;
    out += "[35m" + rule + "\n";
    out += "[" + std::string(tag) + " Input] " + std::to_string(list.size()) + " items\n";
    out += rule + kEsc + "[0m\n";
    for (std::size_t i = 0; i < list.size(); ++i) {
        const Json& item = list[i] ? *list[i] : Json();
        std::string label = as_text(utils::member_or_null(item, "role"));
        if (label.empty()) label = as_text(utils::member_or_null(item, "type"));
        if (label.empty()) label = "?";
        std::string call;
        const std::string id = as_text(utils::member_or_null(item, "call_id"));
        if (!id.empty()) call = " (" + cut(id, 16) + ")";
        out += kEsc;
        out += "[35m  [" + std::to_string(i) + "] " + label + call + ": " + item_summary(item) + kEsc + "[0m\n";
    }
    out += kEsc;
    out += "[35m" + rule + kEsc + "[0m\n\n";
    return out;
}

void HistoryKeeper::debug_print(const HistoryItems* items, std::string_view tag) const {
    // The listing carries user text, file contents and whatever secrets a tool
    // printed: only a developer at the console may see it.
    if (!paths::DEV_MODE() && !user_options::is_developer_mode()) return;
    const std::string text = format_debug_listing(items, tag);
    diag::console_write(diag::ConsoleStream::out, text);
}

}  // namespace zephra::agents
