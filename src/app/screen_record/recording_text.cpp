// Keyframe selection and the Frame/Action description of a recording.

#include "app/screen_record/recording_text.h"
#include "app/screen_record/recorder_p.h"
#include "app/utils/error_kind.h"
#include "app/utils/keyed_hash.h"
#include "app/utils/numfmt.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <stdexcept>
#include <unordered_map>
#include <deque>

namespace zephra::screen_record {

using detail::has;
using detail::to_float;
using detail::to_int;

// ---- keyframes ----------------------------------------------------------------------------

std::optional<double> _anchor_action_timestamp(const Json& action) {
    if (!action.is_object()) throw TypeError("action must be a record");
    const std::string type = action.contains("type") && action["type"].is_string() ? action["type"].get<std::string>() : "";
    if (type == "click" || type == "double_click" || type == "drag") {
        if (has(action, "timestamp")) return to_float(action["timestamp"], "timestamp");
        if (has(action, "timestamp_end")) return to_float(action["timestamp_end"], "timestamp_end");
        return std::nullopt;
    }
    if (type == "key" && has(action, "key") && action["key"].is_string() && action["key"].get<std::string>() == "Enter") {
        if (has(action, "timestamp")) return to_float(action["timestamp"], "timestamp");
    }
    return std::nullopt;
}

std::vector<long long> select_keyframe_ids(const Json& frame_records, const Json& actions) {
    if (!frame_records.is_array()) throw TypeError("frame_records must be a list");
    if (!actions.is_array()) throw TypeError("actions must be a list");
    if (frame_records.empty()) return {};

    struct F {
        double t;
        std::size_t input;
    };
    std::vector<F> order;
    order.reserve(frame_records.size());
    for (std::size_t i = 0; i < frame_records.size(); ++i) {
        const Json& r = frame_records[i];
        order.push_back({has(r, "timestamp") ? to_float(r["timestamp"], "timestamp") : 0.0, i});
    }
    std::stable_sort(order.begin(), order.end(), [](const F& a, const F& b) { return a.t < b.t; });
    const std::size_t n = order.size();
    std::vector<double> times(n);
    std::vector<long long> ids(n);
    for (std::size_t i = 0; i < n; ++i) {
        times[i] = order[i].t;
        const Json& r = frame_records[order[i].input];
        ids[i] = has(r, "id") ? to_int(r["id"], "id") : static_cast<long long>(i);
    }

    std::vector<char> selected(n, 0);
    for (const Json& a : actions) {
        const auto t = _anchor_action_timestamp(a);
        if (!t) continue;
        // The last frame at or before the action: the screen just before it changed.
        const auto it = std::upper_bound(times.begin(), times.end(), *t);
        if (it != times.begin()) selected[std::size_t(it - times.begin()) - 1] = 1;
    }

    // Spacing pass. Times are sorted, so the nearest selected frame before i
    // is the last one seen and the nearest after i the next anchor.
    const double none = KEYFRAME_INTERVAL_SECONDS + 1.0;
    std::vector<std::size_t> next_anchor(n + 1, n);
    for (std::size_t i = n; i-- > 0;) next_anchor[i] = selected[i] ? i : next_anchor[i + 1];
    std::optional<std::size_t> last_selected;
    for (std::size_t i = 0; i < n; ++i) {
        if (selected[i]) {
            last_selected = i;
            continue;
        }
        double before = none, after = none;
        if (last_selected) before = std::min(before, times[i] - times[*last_selected]);
        const std::size_t na = next_anchor[i + 1];
        if (na < n) after = std::min(after, times[na] - times[i]);
        if (i == 0 || (before >= KEYFRAME_INTERVAL_SECONDS && after >= KEYFRAME_INTERVAL_SECONDS)) {
            selected[i] = 1;
            last_selected = i;
        }
    }
    std::vector<long long> out;
    for (std::size_t i = 0; i < n; ++i)
        if (selected[i]) out.push_back(ids[i]);
    std::sort(out.begin(), out.end());
    return out;
}

// ---- description --------------------------------------------------------------------------

namespace {

// A value inserted into an action text: texts unchanged, numbers in decimal.
std::string value_text(const Json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_number_integer()) return v.dump();
    if (v.is_number_float()) return utils::format_float(v.get<double>());
    if (v.is_null()) return "None";
    if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
    return utils::dump_text(v);
}

const Json& required(const Json& action, const char* key) {
    if (!action.contains(key)) throw std::out_of_range(std::string("missing key '") + key + "'");
    return action[key];
}

std::pair<std::string, std::string> pair_fixed(const Json& v, const char* key) {
    if (!v.is_array()) throw TypeError(std::string(key) + " must be a pair");
    if (v.size() < 2) throw std::out_of_range(std::string(key) + ": index out of range");
    return {utils::format_fixed(to_float(v[0], key), 4), utils::format_fixed(to_float(v[1], key), 4)};
}

std::string button_name(const Json& action) {
    std::string b = has(action, "button") ? value_text(action["button"]) : "Button.left";
    for (std::size_t at; (at = b.find("Button.")) != std::string::npos;) b.erase(at, 7);
    for (std::size_t i = 0; i < b.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(b[i]);
        if (i == 0 && c >= 'a' && c <= 'z') b[i] = char(c - 'a' + 'A');
        if (i > 0 && c >= 'A' && c <= 'Z') b[i] = char(c - 'A' + 'a');
    }
    return b;
}

std::string signed_delta(double d) {
    const double r = utils::round_half_even(d, 0);
    const long long whole = static_cast<long long>(std::fabs(r));
    return std::string(std::signbit(r) ? "-" : "+") + std::to_string(whole);
}

std::string scroll_text(const Json& action) {
    double dx = 0.0, dy = 0.0;
    if (has(action, "delta")) {
        const Json& d = action["delta"];
        if (!d.is_array()) throw TypeError("delta must be a pair");
        if (d.size() < 2) throw std::out_of_range("delta: index out of range");
        dx = to_float(d[0], "delta");
        dy = to_float(d[1], "delta");
    }
    if (dx == 0 && dy != 0) return std::string("Mouse scroll ") + (dy > 0 ? "up" : "down") + " (dy=" + signed_delta(dy) + ")";
    if (dy == 0 && dx != 0) return std::string("Mouse scroll ") + (dx > 0 ? "right" : "left") + " (dx=" + signed_delta(dx) + ")";
    return "Mouse scroll (dx=" + signed_delta(dx) + ", dy=" + signed_delta(dy) + ")";
}

}  // namespace

double _action_display_timestamp(const Json& action) {
    if (!action.is_object()) throw TypeError("action must be a record");
    if (action.contains("timestamp")) return to_float(action["timestamp"], "timestamp");
    if (action.contains("timestamp_end")) return to_float(action["timestamp_end"], "timestamp_end");
    if (action.contains("timestamp_start")) return to_float(action["timestamp_start"], "timestamp_start");
    return 0.0;
}

std::string _format_action_description(const Json& action, long long action_counter, double ts) {
    if (!action.is_object()) throw TypeError("action must be a record");
    const std::string type = action.contains("type") ? value_text(action["type"]) : "";
    std::string out = "Action #a_" + std::to_string(action_counter) + " at " + utils::format_float(ts) + "s, ";
    if (type == "click" || type == "double_click") {
        const auto [x, y] = pair_fixed(required(action, "position"), "position");
        out += "Mouse " + button_name(action) + (type == "click" ? "-click" : "-double-click") + " at (" + x + ", " +
               y + ")";
    } else if (type == "drag") {
        const auto [x1, y1] = pair_fixed(required(action, "from"), "from");
        const auto [x2, y2] = pair_fixed(required(action, "to"), "to");
        out += "Mouse drag from (" + x1 + ", " + y1 + ") to (" + x2 + ", " + y2 + ")";
    } else if (type == "type") {
        out += "Type text \"" + (has(action, "text") ? value_text(action["text"]) : "") + "\"";
    } else if (type == "scroll") {
        out += scroll_text(action);
    } else if (type == "hotkey") {
        out += "Press hotkey ";
        if (has(action, "keys")) {
            const Json& keys = action["keys"];
            if (!keys.is_array()) throw TypeError("keys must be a list");
            for (std::size_t i = 0; i < keys.size(); ++i) {
                if (!keys[i].is_string()) throw TypeError("sequence item: expected str instance");
                if (i) out += "+";
                out += keys[i].get<std::string>();
            }
        }
    } else if (type == "key") {
        out += "Press key " + (has(action, "key") ? value_text(action["key"]) : "");
    } else if (type == "explain") {
        out += "User add explain: \"" + (has(action, "content") ? value_text(action["content"]) : "") + "\"";
    } else if (type == "narration") {
        out += "User narrates: \"" + (has(action, "content") ? value_text(action["content"]) : "") + "\"";
    } else {
        out += type;
    }
    return out;
}

std::string format_recording_description(const Json& frame_records, const Json& actions,
                                         const std::vector<long long>& keyframe_ids) {
    if (!frame_records.is_array()) throw TypeError("frame_records must be a list");
    if (!actions.is_array()) throw TypeError("actions must be a list");
    const std::set<long long> keep(keyframe_ids.begin(), keyframe_ids.end());

    struct Item {
        double moment;
        bool is_action;
        const Json* action;
    };
    std::vector<Item> items;
    for (const Json& r : frame_records) {
        const long long id = has(r, "id") ? to_int(r["id"], "id") : -1;
        if (!keep.count(id)) continue;
        items.push_back({has(r, "timestamp") ? to_float(r["timestamp"], "timestamp") : 0.0, false, nullptr});
    }
    for (const Json& a : actions) items.push_back({_action_display_timestamp(a), true, &a});
    std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
        if (a.moment != b.moment) return a.moment < b.moment;
        return !a.is_action && b.is_action;
    });

    std::string out;
    long long frames = 0, acts = 0;
    for (const Item& it : items) {
        if (!out.empty() || frames + acts > 0) out += '\n';
        if (it.is_action) {
            out += _format_action_description(*it.action, ++acts, it.moment);
        } else {
            out += "Frame #f_" + std::to_string(++frames) + " at " + utils::format_float(it.moment) + "s";
        }
    }
    return out;
}

namespace {

// Splits at every line break Python's str.splitlines knows.
std::vector<std::string> split_lines(const std::string& s) {
    std::vector<std::string> lines;
    std::string cur;
    for (std::size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        std::size_t brk = 0;
        if (c == '\r') brk = (i + 1 < s.size() && s[i + 1] == '\n') ? 2 : 1;
        else if (c == '\n' || c == 0x0B || c == 0x0C || c == 0x1C || c == 0x1D || c == 0x1E) brk = 1;
        else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x85) brk = 2;
        else if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                 (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9))
            brk = 3;
        if (brk) {
            lines.push_back(std::move(cur));
            cur.clear();
            i += brk;
        } else {
            cur += s[i++];
        }
    }
    if (!cur.empty()) lines.push_back(std::move(cur));
    return lines;
}

// "Frame #f_<digits> at" at the start of the line: the token, else empty.
std::string frame_token(const std::string& line) {
    static const std::string head = "Frame #f_";
    if (line.rfind(head, 0) != 0) return {};
    std::size_t j = head.size();
    while (j < line.size() && line[j] >= '0' && line[j] <= '9') ++j;
    if (j == head.size() || line.compare(j, 3, " at") != 0) return {};
    return line.substr(6, j - 6);
}

}  // namespace

std::string format_recording_markdown(const std::string& description, const Json& image_refs) {
    if (!image_refs.is_object()) throw TypeError("image_refs must be a mapping");
    if (description.empty()) return {};
    std::vector<std::string> out;
    for (const std::string& line : split_lines(description)) {
        out.push_back(line);
        const std::string token = frame_token(line);
        if (!token.empty()) {
            const auto it = image_refs.find(token);
            if (it != image_refs.end() && it->is_string() && !it->get<std::string>().empty()) {
                out.emplace_back();
                out.push_back("![" + token + "](" + it->get<std::string>() + ")");
            }
        }
        out.emplace_back();
    }
    while (!out.empty() && out.back().empty()) out.pop_back();
    std::string text;
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (i) text += '\n';
        text += out[i];
    }
    return text;
}

namespace {

std::vector<std::string> split_lf(const std::string& s) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (true) {
        const std::size_t at = s.find('\n', start);
        lines.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) break;
        start = at + 1;
    }
    return lines;
}

// A description line without its running number, so that the same frame
// or action is recognised after renumbering.
std::string line_key(const std::string& line) {
    for (const char* head : {"Action #a_", "Frame #f_"}) {
        const std::string h = head;
        if (line.rfind(h, 0) == 0) {
            std::size_t j = h.size();
            while (j < line.size() && line[j] >= '0' && line[j] <= '9') ++j;
            return h + "#" + line.substr(j);
        }
    }
    return line;
}

}  // namespace

std::string merge_annotations(const std::string& annotated, const std::string& old_plain, const std::string& new_plain) {
    if (old_plain.empty()) return new_plain;  // nothing was there to annotate
    const std::vector<std::string> base = split_lf(old_plain);
    const std::vector<std::string> lines = split_lf(annotated);
    // Lines the annotation added, grouped under the base line before them.
    std::vector<std::string> head;
    std::vector<std::vector<std::string>> extras(base.size());
    std::size_t next = 0;
    std::optional<std::size_t> current;
    for (const std::string& line : lines) {
        if (next < base.size() && line == base[next]) {
            current = next++;
        } else if (current) {
            extras[*current].push_back(line);
        } else {
            head.push_back(line);
        }
    }
    // Keyed by lines of the description, which hold what the recording
    // captured (typed text, window titles): hashed with the process's key.
    std::unordered_map<std::string, std::deque<std::size_t>, utils::KeyedStringHash> by_key;
    for (std::size_t i = 0; i < base.size(); ++i) by_key[line_key(base[i])].push_back(i);

    std::vector<std::string> out(head.begin(), head.end());
    std::vector<char> used(base.size(), 0);
    for (const std::string& line : split_lf(new_plain)) {
        out.push_back(line);
        auto it = by_key.find(line_key(line));
        if (it == by_key.end() || it->second.empty()) continue;  // a new (narration) line
        const std::size_t i = it->second.front();
        it->second.pop_front();
        used[i] = 1;
        out.insert(out.end(), extras[i].begin(), extras[i].end());
    }
    // Annotations whose line vanished are kept at the end rather than lost.
    for (std::size_t i = 0; i < base.size(); ++i)
        if (!used[i]) out.insert(out.end(), extras[i].begin(), extras[i].end());
    std::string text;
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (i) text += '\n';
        text += out[i];
    }
    return text;
}

}  // namespace zephra::screen_record
