#include "app/agents/clip_notes_runner.h"
#include "app/utils/json_parse.h"

#include "app/agents/model_ids.h"
#include "app/diag/console.h"
#include "app/utils/join.h"
#include "app/utils/numfmt.h"
#include "app/utils/quoted_text.h"
#include "app/utils/text.h"

#include <QRegularExpression>
#include <QString>

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace zephra::agents {

// ---- patterns -----------------------------------------------------------------------------------

namespace {

constexpr std::string_view kPackedSystemPrompt =
    "eNp9VktTG0cQPptfMbW+UY4S8CtOuVzlVJJjKoccnEpSSAElUZmAC5RKfNMDvV/Y5i0JSxgkiocEQQihleDHeGdm98RfyNc7"
    "qwU5FV+k3dme6e6vv/56jH5FrDWNTsjo7PH+Mj8uiJNdK5Hmr9behyJGv2L0NsRSmyePYCMap8pGbiywKf/85FzgRTAwO3PV"
    "y/JY2+gcMu2bOd8ffnb714lvmS/IHgfnn8xrjL/OMu3pJJmy274bn+4wj8ejMaOzLes5s5o1utuieMkTXZk/gvsRvpgVq+3h"
    "KPLGeYY3z3l3CVHw2Im11OCdOi9eyFSC9sAaHwxd5+nqVW/DPIrKpV3m9c3MzAZ9Qf+EfyoQ9DJ+tsNjZxR4afdmKgx7xdtF"
    "o1ukcDoZq7xlVmEaU7BgkXy4L6IUknoS0amYcZi5te9+pTg6GQCHZ3LV3+K1CNN+Cn7Cnqpw4PEL9hgBAjyxkuDxdeyRjZBo"
    "hdUpTzTyZ16uU31SOdlDoXJWKWTWwkjUTOzxs2OR6dHpdkYIhRbTuzxdMTrpq14RZrywp7ZIfR2BMm9gyktFUS7gV5QOyM0I"
    "TMRxBKiNjHmYLDZEJQF24B0RiuQZzpGljNr1PhRGJHhVyCMA4/ytGe2TQSKCgF2y0MnjHiaaBcphUDB2gylWtE+eS6nB0RHg"
    "JDZLVIhOiKr7GrVIO88XSR4twJ9D1ELT0HdkKSyXd2SxA8YAQSu6y5NxhCj3wkiYF9Z4doVCvMjgZOSjWdVTlFasgv15sXah"
    "LIB1WMMJNnBZQ4/xWAoQyLpOzOvG2TO7Gowxp1XydZ5si3IVG+DVbFTBVr6+e9VLyvprsUw9I4stYsXp0VUvxY83jW5e7VXl"
    "AvBmd5+cAcvGqorKDZdf9pEVb0TJ690BhMw7OR2YfO5FsN6p2T9/mfZP3FiY8/3mZfJY55sZAqJXQQLM6T3gzC9jVlXnuWWZ"
    "OVAAwo/ZbAEGGTlHjp+KzAr+DD1knCcJweWsHdIrufTWXVcROlig1vA37EkJCvwhL5BC9AoD4GJt5OPG59gDsOf+l/AWfPnC"
    "jz+04+z0NB5+nw2qD/6/X0z7AjBMEc1qYTd2ox9H2a2ITmqA4h/rgxgUM/hikp+34cCsh+XBAbvHUC8cQ/Hc8yD4Takf8kSF"
    "wi1vDmeBvebpmSijBFmRJC4aetvoZlBlqk5hz6GgrX2QAr6YV4kTpvV31FvLLakviDc5o19CL9p9DMVYsBJZdDOAvcaAuY3t"
    "doFSF7GcRC+41B25da2kY5+RlI7f9YzfH4eYfjfnn59nAIx9NfvXzJDhmGN4b+zhxw3HHcMHj4YNv54J+udGbt0ali6lC/hF"
    "U8viGpguFkuytSWqcWqI8JKInvDkqlklgbNCKfyiCEY3a1XPURZe3DT7NVltmI3tAZXqORGN8fgpKactXUrBafwcVD/UcQBt"
    "i5nR6TLNDl+jJZ8bov0J7Qmorcg7Xtgxm2Uq/X0PRsA/Ui/wTg3C8x9R1pij3/2c7DdwptTLmDpE51qYx3OIxS3TyAOPM08+"
    "CG/eS+OEFyKQAugo86pFFFENU9ltKvElNWsW7IkTAj1dcotKj/cKlJz3cWDqCUaFMxW8TjsFppjIQqPzLm0IdnvaKH2l2adB"
    "ZO8SLk6Z1Zpv4r5ma4wtCJjQN6cg6gR4AIw6DvznMSqBmWg5np3ZsdZEEmp4uak4IHVqTPsAUzXB1Ky4tvr+6Zf/N7/oDuIS"
    "H16RydiAdSL1hmMcduNyXYemKu20ryIk2qCiM7QWc+bFGx7bASftI3zXR8CIN+OyEsY3JKHscKJadByOw9r2gPY2L4uwsGor"
    "8Dby0MNGR9VAM+sLPLk+OoowUUiQw2yeYZJ+nL3EhKxIp2lYHlTp4pEKuUMQ2imWLsgfzaOQrfsOpxTQkBAb65BLG6cyDrDJ"
    "ON/eoEjsAIYwd4UrUcE2fnTMwyW0G4ROHqbUjcVNQWVk9htqUVXp+kxlab+SpsXXaTzDb/lGe3zuGeiEff0gSmWjvNhi2o/u"
    "JeDZnesLwQ8/gynZGF/cp4vhfnMwZ+xNPB67btwB4529apqaZyfmZUKNBswaVA28sK8rGQdIZU33SPBxALsrw3pOLrSHRsxl"
    "2Wxi+7YLCrZaq61h7Sbm4u7Xw63AHi6PiB0KcOJVoosrqQES2QOQ7nqHq8SXrMsRBS1t/RfP3QUj";


constexpr std::string_view kPackedEditsDescription =
    "eNplj81Kw0AUhfc+xQEXsaABFTexFIroUl24L9PkagaSSZgMtu5UsD/QlVRBUGhdSBeigkiR2pcRkjQrX8FJCiq4G87c7373"
    "7HuMCyhqqmUEgsCECBRTPBAIScLjgkxsM9stnhaMMncqFsp/5nK4YqDhkiTk3+ARyDwyYSwe1tYNLO1I5lMJgdQJq23opGrn"
    "aEnrHPhM2S5FYIUC+TkuwaHIljwsDMck69rlm/+9uSssOmy5mo4In6d9OAF29w4QSgpJG4wVVH84y8gPYeIEitU3C5cKAg8N"
    "ycIIXOm6TeaHHlkLgC6waiHtj5LOOL4dpTeTeHqVDd+yu/uvj1580U0GbZ3Hz610cJYMWznCfpH0/D1uT+ZU0utml0/znWsW"
    "5ktm49fZ9DHuvGQP1zr5BgRxpHk=";

QString qs(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }
std::string ss(const QString& s) { return s.toStdString(); }

// The frame, edit and id patterns, with Unicode digits and white space.
const QRegularExpression& frame_line_re() {
    static const QRegularExpression re(QStringLiteral("^Frame #f_(\\d+) at \\S+$"),
                                       QRegularExpression::UseUnicodePropertiesOption);
    return re;
}
const QRegularExpression& edit_line_re() {
    static const QRegularExpression re(QString::fromUtf8("^\\s*(#[fa]_\\d+)\\s*[:\xEF\xBC\x9A]\\s*(.+?)\\s*$"),
                                       QRegularExpression::UseUnicodePropertiesOption);
    return re;
}
const QRegularExpression& ref_re() {
    static const QRegularExpression re(QStringLiteral("^#(?:f|a)_\\d+$"), QRegularExpression::UseUnicodePropertiesOption);
    return re;
}

// A whole-text match (the patterns are anchored with ^ and $).
QRegularExpressionMatch match_of(const QRegularExpression& re, std::string_view text) {
    return re.match(qs(text), 0, QRegularExpression::NormalMatch, QRegularExpression::AnchorAtOffsetMatchOption);
}

// A run of decimal digits of any script as a number (saturating).
long long digits_value(const QString& digits) {
    long long v = 0;
    for (const QChar c : digits) {
        const int d = c.digitValue();
        if (d < 0) break;
        if (v > (std::numeric_limits<long long>::max() - d) / 10) return std::numeric_limits<long long>::max();
        v = v * 10 + d;
    }
    return v;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

std::string needle_of(std::string_view ref_id) {
    return starts_with(ref_id, "#f_") ? "Frame " + std::string(ref_id) + " at " : "Action " + std::string(ref_id) + " at ";
}

std::string kind_name(const Json* v) {
    if (!v) return "missing";
    switch (v->type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return "boolean";
        case Json::value_t::string: return "string";
        case Json::value_t::array: return "array";
        case Json::value_t::object: return "object";
        case Json::value_t::number_float: return "float";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: return "integer";
        default: return "value";
    }
}

void apply_line(std::string_view text) { runner_line(kRed, "[apply_tool_calls] " + std::string(text)); }

constexpr std::string_view kTag = "[ClipNotesRunner] ";

std::string ms1(double seconds) { return utils::format_fixed(seconds * 1000.0, 1); }
std::string s2(double seconds) { return utils::format_fixed(seconds, 2); }

}  // namespace

const std::string& NOTES_SYSTEM_PROMPT() {
    static const std::string text = unpack_prompt_text(kPackedSystemPrompt);
    return text;
}

const Json& ANNOTATE_TOOL_SCHEMA() {
    static const Json schema = [] {
        Json edits = Json::object();
        edits["type"] = "string";
        edits["description"] = unpack_prompt_text(kPackedEditsDescription);
        Json props = Json::object();
        props["edits"] = std::move(edits);
        Json input = Json::object();
        input["type"] = "object";
        input["required"] = Json::array({"edits"});
        input["properties"] = std::move(props);
        Json s = Json::object();
        s["name"] = "annotate_edits";
        s["description"] =
            "Add annotation lines after Frame / Action lines in the description. ``edits`` is a single plain-text "
            "string \xE2\x80\x94 one annotation per line in the format '<id>: <annotation text>'. Pack ALL "
            "annotations for the current round into one call.";
        s["input_schema"] = std::move(input);
        return s;
    }();
    return schema;
}

// ---- edits --------------------------------------------------------------------------------------

std::vector<Edit> _parse_edits_string(std::string_view s) {
    std::vector<Edit> edits;
    if (s.empty()) return edits;
    for (const std::string& line : _split_lines(s)) {
        const auto m = match_of(edit_line_re(), line);
        if (!m.hasMatch()) continue;
        std::string annotation = ss(m.captured(2));
        // A text of white space only says nothing: no edit.
        if (utils::trim(annotation).empty()) continue;
        edits.push_back(Edit{ss(m.captured(1)), std::move(annotation)});
    }
    return edits;
}

std::vector<long long> _list_frame_indices(std::string_view description) {
    std::vector<long long> out;
    for (const std::string& line : _split_lines(description)) {
        const auto m = match_of(frame_line_re(), line);
        if (m.hasMatch()) out.push_back(digits_value(m.captured(1)));
    }
    return out;
}

std::optional<long long> _first_unannotated_frame_idx(std::string_view description) {
    const auto lines = _split_lines(description);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto m = match_of(frame_line_re(), lines[i]);
        if (!m.hasMatch()) continue;
        const std::string_view next = i + 1 < lines.size() ? std::string_view(lines[i + 1]) : std::string_view();
        if (!starts_with(next, _ANNOTATION_PREFIX)) return digits_value(m.captured(1));
    }
    return std::nullopt;
}

bool _frame_is_annotated(std::string_view description, long long frame_idx) {
    const std::string needle = "Frame #f_" + std::to_string(frame_idx) + " at ";
    const auto lines = _split_lines(description);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (!starts_with(lines[i], needle)) continue;
        return i + 1 < lines.size() && starts_with(lines[i + 1], _ANNOTATION_PREFIX);
    }
    return false;
}

std::pair<std::string, bool> _apply_annotation_by_id(std::string_view description, std::string_view ref_id,
                                                     std::string_view annotation) {
    std::pair<std::string, bool> refused{std::string(description), false};
    if (ref_id.empty() || utils::trim(annotation).empty()) return refused;
    if (!match_of(ref_re(), ref_id).hasMatch()) return refused;
    const std::string needle = needle_of(ref_id);
    auto lines = _split_lines(description);
    std::size_t found = 0, at = 0;
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (starts_with(lines[i], needle)) {
            ++found;
            at = i;
        }
    if (found != 1) return refused;
    if (at + 1 < lines.size() && starts_with(lines[at + 1], _ANNOTATION_PREFIX)) return refused;
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at + 1),
                 std::string(_ANNOTATION_PREFIX) + " " + std::string(annotation));
    return {utils::join(lines, "\n"), true};
}

std::pair<std::string, int> ClipNotesRunner::_apply_tool_calls(std::string_view description,
                                                               const std::vector<ToolCall>& tool_calls) {
    std::string current(description);
    int applied = 0;
    for (const ToolCall& call : tool_calls) {
        if (call.name != "annotate_edits") {
            apply_line("skipping unknown tool: " + utils::quoted_text(call.name));
            continue;
        }
        Json args = Json::object();
        if (!call.arguments.empty()) {
            try {
                args = utils::parse_json_limited(call.arguments);
            } catch (const std::exception& e) {
                apply_line(std::string("arguments not JSON: ") + e.what() + " | raw=" + utils::quoted_text(call.arguments));
                continue;
            }
        }
        if (!args.is_object()) {
            apply_line("arguments must be a JSON object, got " + kind_name(&args));
            continue;
        }
        const auto it = args.find("edits");
        const Json* edits_value = it == args.end() ? nullptr : &*it;
        if (!edits_value || !edits_value->is_string()) {
            apply_line("'edits' must be a string, got " + kind_name(edits_value));
            continue;
        }
        const std::string& edits_text = edits_value->get_ref<const std::string&>();
        const auto edits = _parse_edits_string(edits_text);
        if (edits.empty()) {
            apply_line("zero parseable lines in edits string (head: " +
                       utils::quoted_text(utils::cut_code_points(edits_text, 120)) + ")");
            continue;
        }
        for (std::size_t i = 0; i < edits.size(); ++i) {
            const std::string& rid = edits[i].id;
            const std::string& ann = edits[i].annotation;
            auto [next, ok] = _apply_annotation_by_id(current, rid, ann);
            if (ok) {
                current = std::move(next);
                ++applied;
                continue;
            }
            std::string reason;
            if (rid.empty() || utils::trim(ann).empty()) {
                reason = "empty id/annotation";
            } else if (!match_of(ref_re(), rid).hasMatch()) {
                reason = "malformed id " + utils::quoted_text(rid);
            } else {
                const std::string needle = needle_of(rid);
                std::size_t count = 0;
                for (const std::string& line : _split_lines(current))
                    if (starts_with(line, needle)) ++count;
                if (count == 0)
                    reason = "id " + rid + " not in description";
                else if (count > 1)
                    reason = "id " + rid + " matches " + std::to_string(count) + " lines (ambiguous)";
                else
                    reason = "already annotated";
            }
            apply_line("edit #" + std::to_string(i) + " rejected (" + reason + "): id=" + utils::quoted_text(rid));
        }
    }
    return {current, applied};
}

// ---- the annotation loop ---------------------------------------------------------------------

ClipNotesRunner::ClipNotesRunner(ClipNotesOptions options) {
    RunnerModel rm = resolve_runner_model(std::move(options.provider), options.model);
    provider = std::move(rm.provider);
    model = std::move(rm.model);
    context_back = options.context_back;
    look_ahead = options.look_ahead;
    annotate_chunk = options.annotate_chunk;
    max_iterations = options.max_iterations;
}

Json ClipNotesRunner::_build_content_blocks(const std::string& description, const Json& image_refs,
                                            long long target_start, long long target_end, long long window_start,
                                            long long window_end) {
    const std::string ts = std::to_string(target_start), te = std::to_string(target_end);
    std::string text;
    text += "请通过 annotate_edit 工具给下面这段 description 补充注释。\n";
    text += "本次需要你注释的范围：Frame #f_" + ts + " 到 Frame #f_" + te +
            "（含两端），以及这个范围内的所有 Action。其它 Frame / Action 仅作上下文。\n";
    text += "已经带 \"\\t- Annotation:\" 行的位置不要再次注释。\n";
    text += "\n=== description（完整，含已有注释）===\n";
    text += description;
    text += "\n=== description 结束 ===\n\n";
    text += "以下是 #f_" + std::to_string(window_start) + " 到 #f_" + std::to_string(window_end) +
            " 的关键帧图片，按顺序排列。";
    Json blocks = Json::array();
    blocks.push_back(Json{{"type", "input_text"}, {"text", std::move(text)}});
    for (long long n = window_start; n <= window_end; ++n) {
        const std::string ref = "#f_" + std::to_string(n);
        const auto it = image_refs.find(ref);
        if (it == image_refs.end() || !it->is_string()) continue;
        blocks.push_back(Json{{"type", "input_text"}, {"text", "below is the image of " + ref}});
        blocks.push_back(Json{{"type", "input_image"}, {"image_url", *it}});
    }
    return blocks;
}

namespace {

// "  #<i> <name>: <pretty arguments>" for the per-call console lines.
std::string call_line(std::size_t position, const ToolCall& call) {
    std::string pretty;
    try {
        pretty = utils::dump_indented(utils::parse_json_limited(call.arguments), 2);
    } catch (const std::exception&) {
        pretty = utils::quoted_text(call.arguments);
    }
    return "  #" + std::to_string(position) + " " + (call.name.empty() ? std::string("?") : call.name) + ": " + pretty;
}

}  // namespace

namespace {

// One pass: the frames to annotate (from the first unannotated one) and the
// frames whose images the model sees.
struct Chunk {
    long long first = 0;
    long long target_start = 0;
    long long target_end = 0;
    long long window_start = 0;
    long long window_end = 0;
};

Chunk chunk_at(long long x, long long n_frames, const ClipNotesRunner& runner) {
    const long long short_threshold = static_cast<long long>(runner.context_back) + runner.annotate_chunk;
    Chunk c;
    c.first = x;
    c.window_start = std::max<long long>(1, x - runner.context_back);
    if (n_frames - x + 1 <= short_threshold) {
        c.target_end = n_frames;
        c.window_end = n_frames;
    } else {
        c.target_end = std::min<long long>(x + runner.annotate_chunk - 1, n_frames);
        c.window_end = std::min<long long>(x + runner.look_ahead, n_frames);
    }
    c.target_start = std::max<long long>(1, x - 1);
    return c;
}

// What one annotate call carries from pass to pass.
struct AnnotateRun {
    const ClipNotesRunner& runner;
    const std::string& description;
    const Json& image_refs;
    const ProgressCb& progress_cb;
    const CancelCheck& cancel_check;
    const long long n_frames;
    const Json tools;
    std::string current;
    const double run_start = runner_clock();
    int total_calls = 0;

    void emit_progress() const {
        if (!progress_cb) return;
        int done = 0;
        for (long long k : _list_frame_indices(current))
            if (_frame_is_annotated(current, k)) ++done;
        try {
            progress_cb(done, static_cast<int>(n_frames));
        } catch (...) {
            // progress is a courtesy; the run goes on
        }
    }
};

Json formatted_tools(const ClipNotesRunner& runner) {
    Json schemas = Json::array();
    for (const Json& s : runner.get_tools()) schemas.push_back(s);
    return runner.provider->format_tools(schemas, false);
}

// Seconds each part of one model round took.
struct RoundTimes {
    double scan = 0;
    double build = 0;
    double llm = 0;
    double apply = 0;
    double iter_start = 0;
};

// The console lines after one reply: timings, cache use, the calls, the
// count of edits applied.
void say_round(const std::string& tag, const RoundTimes& t, const ProviderResponse& response, int n_applied) {
    runner_line(kYellow, std::string(kTag) + tag + " timings: scan " + ms1(t.scan) + "ms | build " + ms1(t.build) +
                             "ms | LLM " + s2(t.llm) + "s | apply " + ms1(t.apply) + "ms | iter total " +
                             s2(runner_clock() - t.iter_start) + "s");
    const auto& u = response.usage;
    const long long inp = std::max<long long>(0, u.input_tokens);
    const long long cached = std::max<long long>(0, u.cached_tokens);
    const long long created = std::max<long long>(0, u.cache_creation_tokens);
    const long long fresh = std::max<long long>(0, inp - cached - created);
    const double hit_pct = inp > 0 ? static_cast<double>(cached) / static_cast<double>(inp) * 100.0 : 0.0;
    runner_line(kBlue, std::string(kTag) + tag + " cache: input " + std::to_string(inp) + " tok (cached " +
                           std::to_string(cached) + ", written " + std::to_string(created) + ", fresh " +
                           std::to_string(fresh) + ") \xE2\x86\x92 hit " + utils::format_fixed(hit_pct, 1) +
                           "% | output " + std::to_string(std::max<long long>(0, u.output_tokens)) + " tok");
    runner_line(kMagenta, std::string(kTag) + tag + " tool calls (" + std::to_string(response.tool_calls.size()) + "):");
    for (std::size_t i = 0; i < response.tool_calls.size(); ++i)
        diag::console_line(call_line(i + 1, response.tool_calls[i]));
    runner_line(kCyan, std::string(kTag) + tag + " \xE2\x80\x94 edits applied: " + std::to_string(n_applied));
}

std::vector<long long> missing_frames(const std::string& description, long long from, long long to) {
    std::vector<long long> missing;
    for (long long k = from; k <= to; ++k)
        if (!_frame_is_annotated(description, k)) missing.push_back(k);
    return missing;
}

// The reply and its call outputs go into the conversation, then a request
// to finish the frames still missing.
void ask_for_missing(Json& conversation, const ProviderResponse& response, const std::vector<long long>& missing,
                     const Chunk& chunk) {
    if (response.raw_output.is_array())
        for (const Json& item : response.raw_output) conversation.push_back(item);
    for (const ToolCall& call : response.tool_calls)
        conversation.push_back(Json{{"type", "function_call_output"}, {"call_id", call.call_id}, {"output", "ok"}});
    std::string preview;
    for (std::size_t i = 0; i < missing.size() && i < 10; ++i) {
        if (i) preview += ", ";
        preview += "#f_" + std::to_string(missing[i]);
    }
    if (missing.size() > 10) preview += " 等共 " + std::to_string(missing.size()) + " 个";
    conversation.push_back(Json{
        {"role", "user"},
        {"content", "还有 " + preview +
                        " 没注释，外加它们之间的 Action。请继续在本次回复中通过多次 annotate_edit "
                        "工具调用一次性补完——还是这一轮的目标范围 #f_" +
                        std::to_string(chunk.target_start) + "..#f_" + std::to_string(chunk.target_end) + "。"}});
}

// Model rounds over one chunk until its frames are annotated. False when the
// run ends here: a failed call once annotations exist (a failure before any
// throws), or a reply without a usable edit.
bool annotate_pass(AnnotateRun& run, const Chunk& chunk, double t_scan) {
    RoundTimes times;
    times.scan = t_scan;
    double t0 = runner_clock();
    Json content_blocks = ClipNotesRunner::_build_content_blocks(run.current, run.image_refs, chunk.target_start,
                                                                 chunk.target_end, chunk.window_start, chunk.window_end);
    times.build = runner_clock() - t0;

    std::size_t n_images = 0, n_text_chars = 0;
    for (const Json& b : content_blocks) {
        const std::string type = b.value("type", "");
        if (type == "input_image") ++n_images;
        if (type == "input_text" && b.contains("text") && b["text"].is_string())
            n_text_chars += utils::count_code_points(b["text"].get_ref<const std::string&>());
    }
    Json conversation = Json::array();
    conversation.push_back(Json{{"role", "user"}, {"content", std::move(content_blocks)}});

    for (int sub_iter = 0; run.total_calls < run.runner.max_iterations; ++sub_iter) {
        _check_cancelled(run.cancel_check);
        times.iter_start = runner_clock();
        const std::string tag = "chunk #f_" + std::to_string(chunk.target_start) + "..#f_" +
                                std::to_string(chunk.target_end) + " sub " + std::to_string(sub_iter);
        diag::console_line("");
        runner_line(kYellow, std::string(kTag) + tag + " \xE2\x86\x92 calling LLM (images " + std::to_string(n_images) +
                                 ", conversation msgs " + std::to_string(conversation.size()) + ", first-msg text " +
                                 std::to_string(n_text_chars) + " chars)");
        t0 = runner_clock();
        ProviderResponse response;
        try {
            response = _drain_stream(*run.runner.provider,
                                     runner_request(run.runner.model, run.tools, run.runner.system_prompt(), conversation));
        } catch (const std::exception& e) {
            // Annotations already made are worth keeping; with none, the
            // caller learns of the failure and keeps its own text.
            if (run.current == run.description) throw;
            runner_line(kRed, std::string(kTag) + tag + ": LLM call failed: " + e.what() +
                                  "; keeping the annotations made so far.");
            return false;
        }
        times.llm = runner_clock() - t0;
        ++run.total_calls;

        t0 = runner_clock();
        auto [next, n_applied] = ClipNotesRunner::_apply_tool_calls(run.current, response.tool_calls);
        run.current = std::move(next);
        times.apply = runner_clock() - t0;
        say_round(tag, times, response, n_applied);
        run.emit_progress();

        const std::vector<long long> missing = missing_frames(run.current, chunk.first, chunk.target_end);
        if (missing.empty()) return true;
        if (n_applied == 0) {
            runner_line(kRed, std::string(kTag) + tag + ": model produced no usable edits, " +
                                  std::to_string(missing.size()) +
                                  " frame(s) still missing in this chunk; aborting overall annotation.");
            return false;
        }
        ask_for_missing(conversation, response, missing, chunk);
    }
    return true;
}

}  // namespace

std::string ClipNotesRunner::annotate(const std::string& description, const Json& image_refs,
                                      const ProgressCb& progress_cb, const CancelCheck& cancel_check) const {
    if (!image_refs.is_object()) throw std::invalid_argument("image_refs must be a map of frame id to image reference");

    const auto indices = _list_frame_indices(description);
    const long long n_frames = indices.empty() ? 0 : *std::max_element(indices.begin(), indices.end());
    if (n_frames == 0) return description;

    AnnotateRun run{*this, description, image_refs, progress_cb, cancel_check, n_frames, formatted_tools(*this),
                    description};
    while (run.total_calls < max_iterations) {
        _check_cancelled(cancel_check);
        const double t0 = runner_clock();
        const auto first = _first_unannotated_frame_idx(run.current);
        const double t_scan = runner_clock() - t0;
        if (!first) {
            run.emit_progress();
            runner_line(kYellow, std::string(kTag) + "all annotated \xE2\x80\x94 total elapsed " +
                                     s2(runner_clock() - run.run_start) + "s");
            return std::move(run.current);
        }
        if (!annotate_pass(run, chunk_at(*first, n_frames, *this), t_scan)) return std::move(run.current);
    }
    runner_line(kYellow, std::string(kTag) + "done \xE2\x80\x94 total elapsed " + s2(runner_clock() - run.run_start) +
                             "s (" + std::to_string(run.total_calls) + " LLM calls)");
    return std::move(run.current);
}

}  // namespace zephra::agents
