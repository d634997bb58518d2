#include "app/agents/uitars/explorer.h"

#include "app/utils/private_files.h"
#include "app/utils/atomic_file.h"
#include "app/utils/error_kind.h"
#include "app/utils/file_read.h"
#include "app/utils/json_fields.h"
#include "app/utils/json_parse.h"
#include "app/utils/numfmt.h"
#include "app/utils/quoted_text.h"
#include "app/utils/text.h"
#include "app/utils/time_text.h"
#include "app/diag/console.h"

#include <QRegularExpression>
#include <QString>
#include <QUuid>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <set>
#include <unistd.h>

namespace zephra::agents::uitars {

const std::string EXPLORATION_INSTRUCTION_TEMPLATE =
    "You are an EXPLORATION agent on the website \"{site_name}\" (started at {start_url}).\n"
    "\n"
    "Your goal is NOT to complete a specific task \u2014 it is to DISCOVER and DEMONSTRATE\n"
    "distinct features of this website. Treat this like writing a tutorial: each\n"
    "action you take should reveal a different capability of the site.\n"
    "\n"
    "Rules:\n"
    "- Each step, pick an element / feature you have NOT tried yet on this site.\n"
    "- Prefer actions that visibly change the page: opening menus, searching, viewing item details, filtering, "
    "sorting, navigating into sub-pages, filling forms (with realistic but fake data \u2014 never real personal info, "
    "never passwords).\n"
    "- Avoid: leaving this website (no clicking ads, no external links, no browser-back to a different domain), "
    "repeating actions you already did, random clicks on non-interactive elements.\n"
    "- After {min_steps}-{max_steps} meaningfully different actions OR when you have covered the site's main visible "
    "features, output `terminate()` to end this exploration session. Do NOT keep exploring forever.\n"
    "{memory_block}\n"
    "Start exploring now. Pick ONE meaningful action for this turn.";

const std::string MEMORY_HEADER =
    "\nAlready tried in prior exploration sessions on this site (DO NOT REPEAT):\n{bullets}\n";

namespace {

namespace fs = std::filesystem;

constexpr auto kUnicode = QRegularExpression::UseUnicodePropertiesOption;

bool empty_like(const Json* v) { return !v || !utils::json_truthy(*v); }

std::string number_text(const Json& v) {
    if (v.is_number_integer()) return v.dump();
    return utils::format_float(v.get<double>());
}

// The text form of a stored value.
std::string text_of(const Json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
    if (v.is_number()) return number_text(v);
    return utils::dump_text(v);
}

std::string text_field(const Json* v) { return empty_like(v) ? std::string() : text_of(*v); }

// An integer as the file may hold it: a number (fractions cut toward zero),
// true, or a decimal integer in text.
long long int_of(const Json& v, const char* what) {
    if (auto n = utils::whole_number(v)) return *n;
    if (v.is_number()) throw ValueError(std::string("cannot convert ") + what);
    if (v.is_string())
        throw ValueError(std::string("invalid literal for int() with base 10: ") +
                         utils::quoted_text(v.get<std::string>()));
    throw TypeError(std::string(what) + " must be a number, not " + v.type_name());
}

std::string utc_format(const char* fmt) {
    return utils::time_text(std::chrono::system_clock::now(), fmt, utils::TimeZone::utc);
}

// Reads the whole file; nothing when it does not exist. Any other failure
// to read (a FIFO or device in its place included) is an error: the file may
// be fine and must not be set aside.
std::optional<std::string> read_whole(const fs::path& path) {
    utils::FileRead r = utils::read_whole_file(path);
    if (r.missing()) return std::nullopt;
    if (!r.ok()) throw RuntimeError("could not read site memory " + path.string() + ": " + r.error);
    return std::move(r.bytes);
}

fs::path quarantine_candidate(const fs::path& path, int n) {
    if (n == 1) return _companion_path(path, ".json.broken");
    return path.parent_path() / (path.stem().string() + "." + std::to_string(n) + ".json.broken");
}

// Moves the file to the first quarantine name nobody holds. A hard link
// claims the name atomically (it fails when the name exists), so an earlier
// quarantine is never replaced, not even by a concurrent loader; the file
// systems without hard links get a rename to a name that was free just
// before. Returns the new name; throws RuntimeError when the file could not
// be moved, since a later save would then overwrite it.
fs::path set_aside(const fs::path& path) {
    for (int n = 1; n < 100000; ++n) {
        const fs::path candidate = quarantine_candidate(path, n);
        if (::link(path.c_str(), candidate.c_str()) == 0) {
            if (::unlink(path.c_str()) != 0) {
                const int err = errno;
                ::unlink(candidate.c_str());
                throw RuntimeError("could not set aside corrupt site memory " + path.string() + ": " +
                                   std::strerror(err));
            }
            return candidate;
        }
        const int err = errno;
        if (err == EEXIST) continue;
        if (err == EPERM || err == ENOTSUP || err == EXDEV || err == EMLINK) {
            std::error_code ec;
            if (fs::exists(fs::symlink_status(candidate, ec))) continue;
            fs::rename(path, candidate, ec);
            if (!ec) return candidate;
            throw RuntimeError("could not set aside corrupt site memory " + path.string() + ": " + ec.message());
        }
        throw RuntimeError("could not set aside corrupt site memory " + path.string() + ": " + std::strerror(err));
    }
    throw RuntimeError("could not set aside corrupt site memory " + path.string() + ": no free name");
}

SiteMemory memory_from(const Json& root, const std::string& site_name, const std::string& start_url) {
    if (!root.is_object()) throw TypeError(std::string("site memory must be a JSON object, not ") + root.type_name());
    SiteMemory m;
    const Json* version = utils::find_member(root, "schema_version");
    m.schema_version = empty_like(version) ? MEMORY_SCHEMA_VERSION : int_of(*version, "schema_version");
    const Json* name = utils::find_member(root, "site_name");
    m.site_name = empty_like(name) ? site_name : text_of(*name);
    const Json* url = utils::find_member(root, "start_url");
    m.start_url = empty_like(url) ? start_url : text_of(*url);
    const Json* episodes = utils::find_member(root, "episodes");
    if (!empty_like(episodes)) {
        if (episodes->is_string()) throw TypeError("episodes must be a list");
        if (episodes->is_object()) {
            for (auto it = episodes->begin(); it != episodes->end(); ++it)
                m.episodes.push_back(EpisodeRecord::from_dict(Json(it.key())));
        } else if (episodes->is_array()) {
            for (const auto& e : *episodes) m.episodes.push_back(EpisodeRecord::from_dict(e));
        } else {
            throw TypeError(std::string("episodes must be a list, not ") + episodes->type_name());
        }
    }
    return m;
}

std::string quoted_prefix(const std::string& content) {
    return utils::quoted_text(utils::cut_code_points(content, 30));
}

}  // namespace

fs::path _companion_path(const fs::path& path, const std::string& suffix) {
    fs::path out = path;
    return out.replace_extension(suffix);
}

Json EpisodeRecord::to_dict() const {
    Json d = Json::object();
    d["episode_id"] = episode_id;
    d["started_at"] = started_at;
    d["n_steps"] = n_steps;
    d["status"] = status;
    d["sketch"] = sketch;
    return d;
}

EpisodeRecord EpisodeRecord::from_dict(const Json& d) {
    if (!d.is_object()) throw TypeError(std::string("d must be a mapping, not ") + d.type_name());
    EpisodeRecord r;
    r.episode_id = text_field(utils::find_member(d, "episode_id"));
    r.started_at = text_field(utils::find_member(d, "started_at"));
    r.status = text_field(utils::find_member(d, "status"));
    const Json* steps = utils::find_member(d, "n_steps");
    if (!empty_like(steps)) {
        if (steps->is_array() || steps->is_object()) throw TypeError("n_steps must be a number");
        r.n_steps = int_of(*steps, "n_steps");
    }
    const Json* sketch = utils::find_member(d, "sketch");
    if (!empty_like(sketch)) {
        if (sketch->is_array()) {
            for (const auto& s : *sketch) r.sketch.push_back(s.is_string() ? s.get<std::string>() : utils::dump_text(s));
        } else if (sketch->is_string()) {
            const QString q = QString::fromStdString(sketch->get<std::string>());
            for (const char32_t cp : q.toUcs4()) r.sketch.push_back(QString::fromUcs4(&cp, 1).toStdString());
        } else if (sketch->is_object()) {
            for (auto it = sketch->begin(); it != sketch->end(); ++it) r.sketch.push_back(it.key());
        } else {
            throw TypeError(std::string("sketch must be iterable, not ") + sketch->type_name());
        }
    }
    return r;
}

std::string make_episode_id() {
    const std::string hex = QUuid::createUuid().toString(QUuid::Id128).toLower().toStdString();
    return utc_format("%Y%m%d_%H%M%S") + "_" + hex.substr(0, 8);
}

std::string utc_iso_now() { return utc_format("%Y-%m-%dT%H:%M:%SZ"); }

SiteMemory SiteMemory::load_or_init(const fs::path& path, const std::string& site_name,
                                    const std::string& start_url) {
    SiteMemory fresh;
    fresh.site_name = site_name;
    fresh.start_url = start_url;
    const std::optional<std::string> text = read_whole(path);
    if (!text) return fresh;
    // Only a decode or format error says the file is corrupt.
    std::string why;
    try {
        if (!utils::is_valid_utf8(*text)) throw ValueError("site memory is not valid UTF-8");
        return memory_from(utils::parse_json_limited(*text), site_name, start_url);
    } catch (const Json::exception& e) {
        why = e.what();
    } catch (const std::invalid_argument& e) {  // ValueError, TypeError
        why = e.what();
    }
    {
        const fs::path aside = set_aside(path);
        const std::string line = "[explorer] WARN: corrupt memory at " + path.string() + ", quarantined to " +
                                 aside.string() + ": " + why;
        diag::console_line(line);
        return fresh;
    }
}

void SiteMemory::save(const fs::path& path) const {
    if (path.has_parent_path()) utils::create_folders(path.parent_path());
    Json root = Json::object();
    root["schema_version"] = schema_version;
    root["site_name"] = site_name;
    root["start_url"] = start_url;
    root["n_episodes"] = episodes.size();
    Json list = Json::array();
    for (const auto& e : episodes) list.push_back(e.to_dict());
    root["episodes"] = std::move(list);
    const auto result = utils::replace_file(path, utils::dump_indented(root, 2));
    if (!result) throw RuntimeError("could not save site memory " + path.string() + ": " + result.error);
}

void SiteMemory::append_episode(EpisodeRecord record) { episodes.push_back(std::move(record)); }

std::vector<std::string> SiteMemory::all_sketches_dedup(int max_n) const {
    std::vector<std::string> out;
    std::set<std::string> seen;
    for (auto e = episodes.rbegin(); e != episodes.rend(); ++e) {
        for (auto s = e->sketch.rbegin(); s != e->sketch.rend(); ++s) {
            const std::string key = _normalize_sketch(*s);
            if (key.empty() || !seen.insert(key).second) continue;
            out.push_back(*s);
            if (static_cast<int>(out.size()) >= max_n) return out;
        }
    }
    return out;
}

std::string _normalize_sketch(const std::string& s) {
    static const QRegularExpression ws(QStringLiteral("\\s+"), kUnicode);
    QString q = QString::fromStdString(utils::trim(s)).toLower();
    q.replace(ws, QStringLiteral(" "));
    return q.toStdString();
}

std::optional<std::string> step_sketch(const std::string& raw_text, const Json& parsed_actions) {
    if (!parsed_actions.is_array()) throw TypeError("parsed_actions must be a list");
    static const QRegularExpression action_re(QStringLiteral("\\n\\s*Action\\s*:"), kUnicode);
    static const QRegularExpression thought_re(QStringLiteral("^\\s*Thought\\s*:\\s*"),
                                               kUnicode | QRegularExpression::MultilineOption);
    QString text = QString::fromStdString(raw_text);
    if (const auto m = action_re.match(text); m.hasMatch()) text = text.left(m.capturedStart());
    if (const auto m = thought_re.match(text); m.hasMatch()) text.remove(m.capturedStart(), m.capturedLength());
    std::string body = utils::trim(text.toStdString());
    std::string line = utils::trim(body.substr(0, body.find('\n')));
    while (!line.empty() && line.back() == '.') line.pop_back();
    if (!line.empty()) {
        if (utils::count_code_points(line) > static_cast<std::size_t>(THOUGHT_TRUNC_CHARS))
            line = utils::trim_right(utils::cut_code_points(line, THOUGHT_TRUNC_CHARS - 1)) + "\u2026";
        return line;
    }
    if (parsed_actions.empty()) return std::nullopt;
    const Json& action = parsed_actions.at(0);
    if (!action.is_object()) throw TypeError("a parsed action must be a mapping");
    const Json* type_v = utils::find_member(action, "action_type");
    const std::string type = utils::trim(empty_like(type_v) ? std::string() : text_of(*type_v));
    if (type.empty()) return std::nullopt;
    const Json* inputs_v = utils::find_member(action, "action_inputs");
    const Json inputs = empty_like(inputs_v) ? Json::object() : *inputs_v;
    if (!inputs.is_object()) throw TypeError("action_inputs must be a mapping");
    auto input_text = [&inputs](const char* key) -> std::string {
        const Json* v = utils::find_member(inputs, key);
        if (!v) return "?";
        if (v->is_string()) return v->get<std::string>();
        if (v->is_number()) return number_text(*v);
        return utils::dump_text(*v);
    };
    if (type == "type") {
        const Json* c = utils::find_member(inputs, "content");
        return "typed text " + quoted_prefix(empty_like(c) ? std::string() : text_of(*c));
    }
    if (type == "hotkey") return "pressed hotkey " + input_text("key");
    if (type == "click" || type == "left_double" || type == "right_single" || type == "double_click" ||
        type == "right_click")
        return "performed a " + type;
    if (type == "scroll") return "scrolled " + input_text("direction");
    if (type == "drag") return "dragged";
    if (type == "wait") return "waited";
    if (type == "finished" || type == "call_user" || type == "terminate") return std::nullopt;
    return "did " + type;
}

std::vector<std::string> episode_sketch_from_steps(const fs::path& steps_jsonl_path, int max_steps) {
    std::vector<std::string> out;
    const std::optional<std::string> text = read_whole(steps_jsonl_path);
    if (!text) return out;
    if (!utils::is_valid_utf8(*text)) throw ValueError("step log is not valid UTF-8");
    std::size_t pos = 0;
    while (pos <= text->size()) {
        std::size_t end = text->find_first_of("\r\n", pos);
        const std::string raw = text->substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        if (end == std::string::npos)
            pos = text->size() + 1;
        else
            pos = end + (((*text)[end] == '\r' && end + 1 < text->size() && (*text)[end + 1] == '\n') ? 2 : 1);
        const std::string line = utils::trim(raw);
        if (line.empty()) continue;
        Json step;
        try {
            step = utils::parse_json_limited(line);
        } catch (const std::exception&) {
            continue;
        }
        if (!step.is_object()) throw TypeError("a step must be a JSON object");
        auto object_member = [&step](const char* key) {
            const Json* v = utils::find_member(step, key);
            if (empty_like(v)) return Json::object();
            if (!v->is_object()) throw TypeError(std::string(key) + " must be an object");
            return *v;
        };
        const Json agent_state = object_member("agent_state");
        if (!empty_like(utils::find_member(agent_state, "is_noop"))) continue;
        const Json execution = object_member("execution");
        if (empty_like(utils::find_member(execution, "executed"))) continue;
        const Json response = object_member("model_response");
        const Json* raw_text = utils::find_member(response, "raw_text");
        if (!empty_like(raw_text) && !raw_text->is_string()) throw TypeError("raw_text must be text");
        const Json* actions = utils::find_member(step, "parsed_actions");
        const auto sketch = step_sketch(empty_like(raw_text) ? std::string() : raw_text->get<std::string>(),
                                        empty_like(actions) ? Json::array() : *actions);
        if (sketch && !sketch->empty()) out.push_back(*sketch);
        if (static_cast<int>(out.size()) >= max_steps) break;
    }
    return out;
}

std::string build_exploration_instruction(const std::string& site_name, const std::string& start_url,
                                          const SiteMemory& site_memory, int min_steps, int max_steps,
                                          int memory_inject_k) {
    const std::vector<std::string> sketches = site_memory.all_sketches_dedup(memory_inject_k);
    std::string memory_block;
    if (!sketches.empty()) {
        std::string bullets;
        for (std::size_t i = 0; i < sketches.size(); ++i) bullets += (i ? "\n  - " : "  - ") + sketches[i];
        memory_block = MEMORY_HEADER;
        memory_block.replace(memory_block.find("{bullets}"), 9, bullets);
    }
    const std::pair<std::string, std::string> values[] = {{"{site_name}", site_name},
                                                           {"{start_url}", start_url},
                                                           {"{min_steps}", std::to_string(min_steps)},
                                                           {"{max_steps}", std::to_string(max_steps)},
                                                           {"{memory_block}", memory_block}};
    // One pass over the template: inserted values are never read again.
    const std::string& t = EXPLORATION_INSTRUCTION_TEMPLATE;
    std::string out;
    for (std::size_t i = 0; i < t.size();) {
        bool replaced = false;
        if (t[i] == '{') {
            for (const auto& [key, value] : values) {
                if (t.compare(i, key.size(), key) == 0) {
                    out += value;
                    i += key.size();
                    replaced = true;
                    break;
                }
            }
        }
        if (!replaced) out += t[i++];
    }
    return utils::trim_right(out) + "\n";
}

}  // namespace zephra::agents::uitars
