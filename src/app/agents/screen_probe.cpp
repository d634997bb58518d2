#include "app/agents/screen_probe.h"
#include "app/utils/json_parse.h"

#include "app/agents/image_refs.h"
#include "app/agents/judge_words.h"
#include "app/agents/model_ids.h"
#include "app/agents/providers/relay_envelopes.h"
#include "app/agents/screen_probe_numbers.h"
#include "app/agents/uitars/probe_runner.h"
#include "app/backend/model_link.h"
#include "app/diag/console.h"
#include "app/diag/span_clock.h"
#include "app/utils/ascii.h"
#include "app/utils/error_kind.h"
#include "app/utils/numfmt.h"
#include "app/utils/quoted_text.h"
#include "app/utils/text.h"

#include <QRegularExpression>
#include <QString>

#include <chrono>
#include <cmath>
#include <type_traits>

namespace zephra::agents::screen_probe {

const std::string GROUNDING_SYSTEM = R"ZP(You are a GUI grounding agent. Given a screenshot of a desktop and a SHORT description of a single target element, either output the pixel coordinate of that target, OR report that the target is not visible on the screen.

## Output rules
- Emit EXACTLY one JSON object on a single line. Two shapes only:
  {"founded": true, "x": <integer>, "y": <integer>}   — target found at (x, y)
  {"founded": false}                                    — target is NOT visible on screen
- When ``founded`` is ``true`` you MUST include both ``x`` and ``y`` as integer pixel coordinates in the screenshot's pixel space (top-left origin).
- When ``founded`` is ``false`` you can omit ``x`` / ``y`` entirely.
- Use ``founded: false`` ONLY when the described element is genuinely absent from the screen (wrong page, target hidden behind a modal, the app isn't open yet, etc.). If you can see *something* that plausibly matches the description, pick the best candidate and return its coordinates with ``founded: true`` — do NOT use ``founded: false`` for low-confidence matches.
- Do NOT include any other text before or after the JSON — no prose, no code fences, no explanation.
)ZP";

const std::string JUDGE_SYSTEM = R"ZP(You are a GUI judging agent. Given screenshot(s) of a desktop and a condition, classify the current screen into EXACTLY ONE of three statuses based on (a) whether the screen looks fully rendered + stable, and (b) whether the condition is satisfied.

## Inputs
- You may receive ONE or TWO screenshots:
  * ONE image — the current screen. Evaluate the condition against it.
  * TWO images — labelled BEFORE then AFTER. AFTER is the current screen; BEFORE shows the screen right before the most recent action ran. Use the visible difference as evidence (e.g. for ``X appeared``, confirm X is in AFTER but absent from BEFORE). The classification is always about the AFTER state.

## Output rules
- Emit EXACTLY one JSON object on a single line:
  {"status": "loading"|"success"|"fail"}
- ``loading`` — the screen is still loading / mid-transition. Look for: loading spinner, progress bar, blank page during navigation, partially-rendered UI, splash / starting screen, animation in flight. Caller should wait and re-check.
- ``success`` — the screen is fully rendered + stable AND the condition is clearly satisfied right now.
- ``fail`` — the screen is fully rendered + stable BUT the condition is NOT satisfied. The condition will not become true on its own, so a prior action was likely wrong (clicked the wrong button, opened the wrong page, etc.). Caller can bail immediately.
- Be STRICT on ``success``: if the screen is ambiguous, partial, mid-transition, or you cannot confirm, answer ``loading`` (not ``success``). When in doubt between ``loading`` and ``fail``, prefer ``loading`` — it just costs the caller another poll; ``fail`` causes an immediate bail.
- Do NOT include any other text before or after the JSON — no prose, no code fences, no explanation.
)ZP";

namespace {

constexpr auto kUnicode = QRegularExpression::UseUnicodePropertiesOption;
constexpr auto kNoCase = QRegularExpression::CaseInsensitiveOption;

const QRegularExpression& json_obj_re() {
    static const QRegularExpression re(QStringLiteral("\\{[^{}]*\\}"),
                                       kUnicode | QRegularExpression::DotMatchesEverythingOption);
    return re;
}
// Two numbers around an ASCII or full-width comma.
const QString kPair = probe_numbers::kNumber + QStringLiteral("\\s*[,\uFF0C]\\s*") + probe_numbers::kNumber;
const QRegularExpression& bracketed_pair_re() {
    static const QRegularExpression re(QStringLiteral("[(\\[]\\s*") + kPair + QStringLiteral("\\s*[)\\]]"), kUnicode);
    return re;
}
const QRegularExpression& bare_pair_re() {
    static const QRegularExpression re(QStringLiteral("^\\s*[(\\[]?\\s*") + kPair + QStringLiteral("\\s*[)\\]]?\\s*$"),
                                       kUnicode);
    return re;
}
const QRegularExpression& yes_re() {
    static const QRegularExpression re(QStringLiteral("\\b(yes|true|matches|satisfied|correct)\\b"), kUnicode | kNoCase);
    return re;
}
const QRegularExpression& no_re() {
    static const QRegularExpression re(QStringLiteral("\\b(no|false|incorrect|does not match|not satisfied)\\b"),
                                       kUnicode | kNoCase);
    return re;
}
const QRegularExpression& loading_re() {
    static const QRegularExpression re(
        QStringLiteral("\\b(loading|loading\\.\\.\\.|in[-_ ]?progress|transitioning|mid[-_ ]?transition)\\b"),
        kUnicode | kNoCase);
    return re;
}

QString qs(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

void say(const std::string& line) { diag::console_line(line); }

// A JSON number, or a text that reads as a decimal number (blanks around it
// allowed); none otherwise, also for values that are not finite.
std::optional<double> number_of(const Json& v) {
    double d = 0;
    if (v.is_boolean()) {
        d = v.get<bool>() ? 1.0 : 0.0;
    } else if (v.is_number()) {
        d = v.get<double>();
    } else if (v.is_string()) {
        static const QRegularExpression re(QStringLiteral("^\\s*([-+]?(?:\\d+(?:\\.\\d*)?|\\.\\d+)(?:[eE][-+]?\\d+)?)\\s*$"),
                                           kUnicode);
        const auto m = re.match(qs(v.get_ref<const std::string&>()));
        if (!m.hasMatch()) return std::nullopt;
        d = probe_numbers::decimal_value(m.captured(1));
    } else {
        return std::nullopt;
    }
    if (!std::isfinite(d)) return std::nullopt;
    return d;
}

// The text of a JSON value as the readers compare it.
std::string value_text(const Json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
    if (v.is_number_integer()) return v.dump();
    if (v.is_number_float()) return utils::format_float(v.get<double>());
    return utils::dump_text(v);
}

std::optional<Json> parse_object(const QString& stretch) {
    try {
        Json v = utils::parse_json_limited(stretch.toStdString());
        if (v.is_object()) return v;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

// Lenient base64 (characters outside the alphabet skipped); a text that does
// not decode is an error.
std::string decode_b64(const std::string& text) {
    auto bytes = b64_decode_lenient(text);
    if (!bytes) throw ValueError("Incorrect padding");
    return *std::move(bytes);
}

std::string two_decimals(double seconds) { return utils::format_fixed(seconds, 2); }

double now_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Route of a token: the model id of the gateway families, or the UI-TARS
// route, or none.
struct Route {
    bool uitars = false;
    std::optional<std::string> anthropic;
    std::optional<std::string> openai;
    std::string log_model(const std::string& token) const {
        if (uitars) return "uitars";
        if (anthropic) return *anthropic;
        if (openai) return *openai;
        return token;
    }
};

Route route_of(const std::string& token) {
    Route r;
    r.uitars = _is_uitars(token);
    if (!r.uitars) {
        r.anthropic = _normalize_anthropic_model(token);
        if (!r.anthropic) r.openai = _normalize_openai_model(token);
    }
    return r;
}

std::string token_of(const std::optional<std::string>& backend, bool grounding) {
    if (backend) return utils::ascii_lower(utils::trim(*backend));
    return grounding ? configured_screen_probe_backend(true, false) : configured_screen_probe_backend(false, true);
}

std::string unknown_backend(const char* who, const std::string& token) {
    return std::string(who) + ": unknown backend " + utils::quoted_text(token) +
           ". Use one of: uitars / anthropic / claude-* / openai / gpt-*.";
}

void check_stop(const StopCheck& should_stop) {
    if (should_stop && should_stop()) throw RuntimeError("stopped by the user");
}

UitarsProbe default_uitars_probe() {
    UitarsProbe p;
    p.grounding_with_raw = [](const std::string& task, const std::string& url, const std::string& sub) {
        return uitars::screen_probe_grounding_with_raw(task, url, sub);
    };
    p.judge_with_raw = [](const std::string& task, const std::string& url, const std::string& sub,
                          const std::optional<std::string>& before) {
        return uitars::screen_probe_judge_with_raw(task, url, sub, before);
    };
    return p;
}

}  // namespace

UitarsProbe& uitars_probe() {
    static UitarsProbe p = default_uitars_probe();
    return p;
}
void reset_uitars_probe() { uitars_probe() = default_uitars_probe(); }

bool _is_uitars(std::string_view backend) {
    return backend.empty() || starts_with(backend, "uitars") || starts_with(backend, "ui-tars");
}

std::optional<std::string> _normalize_anthropic_model(std::string_view backend) {
    if (backend == "anthropic" || backend == "claude") return std::string(PRO_MODEL_ID);
    if (starts_with(backend, "claude")) return std::string(backend);
    return std::nullopt;
}

std::optional<std::string> _normalize_openai_model(std::string_view backend) {
    if (backend == "openai" || backend == "gpt") return std::string(OPENAI_DEFAULT_MODEL);
    for (std::string_view p : {"gpt", "o1-", "o3-", "o4-"})
        if (starts_with(backend, p)) return std::string(backend);
    return std::nullopt;
}

std::string _user_text(std::string_view task, std::string_view section_label, std::string_view body) {
    std::string t = utils::trim(task);
    if (t.empty()) t = "(unspecified)";
    return "## Task\n" + t + "\n\n## " + std::string(section_label) + "\n" + utils::trim(body) + "\n";
}

GroundingResult _parse_coord(const std::string& text) {
    if (text.empty()) throw ValueError("grounding model returned empty text");
    const QString q = qs(text);
    auto it = json_obj_re().globalMatch(q);
    while (it.hasNext()) {
        const auto obj = parse_object(it.next().captured(0));
        if (!obj) continue;
        if (auto f = obj->find("founded"); f != obj->end() && !f->is_null()) {
            const std::string t = utils::ascii_lower(utils::trim(value_text(*f)));
            if (t == "no" || t == "false" || t == "0") return {false, 0, 0};
        }
        if (obj->contains("x") && obj->contains("y")) {
            const auto x = number_of(obj->at("x"));
            const auto y = number_of(obj->at("y"));
            if (x && y) return {true, probe_numbers::whole_pixel(*x), probe_numbers::whole_pixel(*y)};
        }
    }
    // No object answered. A coordinate pair is taken only where it plainly is
    // one: in parentheses or brackets, or as the whole reply. Any other pair
    // of numbers in prose ("step 1, 2") says nothing about the target.
    auto xy = probe_numbers::number_pair(q, bracketed_pair_re());
    if (!xy) xy = probe_numbers::number_pair(q, bare_pair_re());
    if (xy && std::isfinite(xy->first) && std::isfinite(xy->second))
        return {true, probe_numbers::whole_pixel(xy->first), probe_numbers::whole_pixel(xy->second)};
    throw ValueError("could not parse coordinate from grounding reply: " + utils::quoted_text(text));
}

std::string _parse_judge(const std::string& text) {
    if (text.empty()) throw ValueError("judge model returned empty text");
    const QString q = qs(text);
    auto it = json_obj_re().globalMatch(q);
    while (it.hasNext()) {
        const auto obj = parse_object(it.next().captured(0));
        if (!obj) continue;
        const Json* status = nullptr;
        for (auto e = obj->begin(); e != obj->end(); ++e)
            if (e.key() == "status") status = &e.value();
        if (!status || status->is_null()) continue;
        std::string t;
        if (status->is_string())
            t = status->get<std::string>();
        else if (status->is_boolean())
            t = status->get<bool>() ? "true" : "false";
        else if (status->is_number_integer())
            t = status->dump();
        else
            t = "\x01";  // fractions, lists, objects decide nothing
        t = utils::ascii_lower(utils::trim(t));
        if (t == "loading" || t == "success" || t == "fail") return t;
        if (t == "yes" || t == "true" || t == "1") return "success";
        if (t == "no" || t == "false" || t == "0") return "fail";
    }
    // A loading word anywhere wins over yes and no words.
    if (loading_re().match(q).hasMatch()) return "loading";
    const bool yes = yes_re().match(q).hasMatch();
    // A negated yes word ("not correct") must not read as success: it makes
    // the reply undecidable, like "not satisfied", which is in both lists.
    const bool no = no_re().match(q).hasMatch() || judge_words::has_negated_yes(q, yes_re());
    if (yes && !no) return "success";
    if (no && !yes) return "fail";
    throw ValueError("could not parse judge status from reply: " + utils::quoted_text(text));
}

namespace {

// The gateway request of a vision call: the screenshot (or the before and
// after pair, each under its label) and the question, as one user message.
backend::ChatArgs vision_chat_args(const VisionCall& call) {
    auto img_block = [&call](const std::string& b64) {
        Json source = Json::object();
        source["type"] = "base64";
        source["media_type"] = call.media_type;
        source["data"] = b64;
        Json block = Json::object();
        block["type"] = "image";
        block["source"] = std::move(source);
        return block;
    };
    auto text_block = [](const std::string& text) {
        Json block = Json::object();
        block["type"] = "text";
        block["text"] = text;
        return block;
    };
    Json content = Json::array();
    if (call.screenshot_before_b64) {
        content.push_back(text_block("BEFORE (state right before the most recent action):"));
        content.push_back(img_block(*call.screenshot_before_b64));
        content.push_back(text_block("AFTER (current state):"));
        content.push_back(img_block(call.screenshot_b64));
    } else {
        content.push_back(img_block(call.screenshot_b64));
    }
    content.push_back(text_block(call.user_text));
    Json message = Json::object();
    message["role"] = "user";
    message["content"] = std::move(content);

    Json fields = Json::object();
    fields["messages"] = Json::array({std::move(message)});
    fields["max_tokens"] = call.max_tokens;
    fields["system_prompt"] = call.system;
    providers::apply_gateway_model_fields(fields, call.model);
    return backend::ChatArgs::from_fields(std::move(fields));
}

}  // namespace

std::string _gateway_vision_call(const VisionCall& call, const StopCheck& should_stop) {
    const backend::ChatArgs args = vision_chat_args(call);

    std::string deltas;
    std::optional<std::string> final_text;
    bool first_seen = false;
    const double start = now_seconds();
    backend::get_model_link().stream_chat(
        args,
        [&](const backend::GatewayEvent& ev) {
            if (!ev.is_object()) return;
            if (!first_seen) {
                first_seen = true;
                const double ttft_ms = (now_seconds() - start) * 1000.0;
                span_clock().log("model_first_token", {{"kind", call.kind.empty() ? std::string("vision") : call.kind},
                                                       {"model", call.model},
                                                       {"ttft_ms", ttft_ms}});
            }
            const Json type = ev.contains("type") ? ev.at("type") : Json();
            const Json data = ev.contains("data") ? ev.at("data") : Json();
            if (type == "text_delta") {
                if (data.is_string()) deltas += data.get<std::string>();
            } else if (type == "final") {
                if (data.is_object() && data.contains("content_list") && data.at("content_list").is_array()) {
                    std::string text;
                    for (const auto& el : data.at("content_list")) {
                        if (!el.is_object() || !el.contains("type") || el.at("type") != "text") continue;
                        const Json t = el.contains("text") ? el.at("text") : Json();
                        if (!utils::json_truthy(t)) continue;
                        text += t.is_string() ? t.get<std::string>() : utils::dump_text(t);
                    }
                    final_text = std::move(text);
                }
            } else if (type == "error") {
                std::string msg;
                if (data.is_object() && data.contains("message") && utils::json_truthy(data.at("message")))
                    msg = data.at("message").is_string() ? data.at("message").get<std::string>()
                                                         : utils::dump_text(data.at("message"));
                else
                    msg = data.is_string() ? data.get<std::string>() : utils::dump_text(data);
                throw RuntimeError("gateway stream error: " + msg);
            }
        },
        should_stop);
    // A stream cut short by a stop holds a partial answer: never parse it.
    check_stop(should_stop);
    return final_text ? *final_text : deltas;
}

namespace {

std::pair<GroundingResult, std::string> grounding_via_gateway(const std::string& task, const std::string& b64,
                                                              std::string_view media_type, const std::string& sub,
                                                              const std::string& model, const StopCheck& stop) {
    VisionCall call;
    call.model = model;
    call.system = GROUNDING_SYSTEM;
    call.screenshot_b64 = b64;
    call.media_type = std::string(media_type);
    call.user_text = _user_text(task, "Target", sub);
    call.max_tokens = 512;
    call.kind = "grounding";
    std::string reply = _gateway_vision_call(call, stop);
    GroundingResult r = _parse_coord(reply);
    return {r, std::move(reply)};
}

std::pair<std::string, std::string> judge_via_gateway(const std::string& task, const std::string& b64,
                                                      std::string_view media_type, const std::string& sub,
                                                      const std::string& model,
                                                      const std::optional<std::string>& before,
                                                      const StopCheck& stop) {
    VisionCall call;
    call.model = model;
    call.system = JUDGE_SYSTEM;
    call.screenshot_b64 = b64;
    call.media_type = std::string(media_type);
    call.user_text = _user_text(task, "Condition", sub);
    call.max_tokens = 512;
    call.screenshot_before_b64 = before;
    call.kind = "judge";
    std::string reply = _gateway_vision_call(call, stop);
    std::string status = _parse_judge(reply);
    return {std::move(status), std::move(reply)};
}

// Runs one grounding or judging call (`call` answers the result and the
// model's reply) and records it: a console line with the reply or the error
// and the time taken, and the "model_response_done" timing event with the
// fields `fields_of` gives for the result.
template <class Call, class Fields>
auto timed_call(const char* kind, const std::string& token, const std::string& model, Call&& call,
                Fields&& fields_of) -> typename std::invoke_result_t<Call&>::first_type {
    const std::string who = std::string("[screen_probe_") + kind + "] ";
    NamedValues done{{"kind", kind}, {"backend", token}, {"model", model}};
    const double start = now_seconds();
    std::invoke_result_t<Call&> out;
    try {
        out = call();
    } catch (const std::exception& e) {
        const double t = now_seconds() - start;
        say(who + "ERROR " + error_text(e) + " | t=" + two_decimals(t) + "s");
        done.emplace_back("total_ms", t * 1000.0);
        done.emplace_back("error", error_text(e));
        span_clock().log("model_response_done", done);
        throw;
    }
    const double t = now_seconds() - start;
    say(who + utils::quoted_text(out.second) + " | t=" + two_decimals(t) + "s");
    done.emplace_back("total_ms", t * 1000.0);
    for (auto& f : fields_of(out.first)) done.push_back(std::move(f));
    span_clock().log("model_response_done", done);
    return std::move(out.first);
}

}  // namespace

GroundingResult screen_probe_grounding(const std::string& task, const std::string& screenshot_b64,
                                       const std::string& sub_task_content, const std::optional<std::string>& backend,
                                       std::string_view media_type, const StopCheck& should_stop) {
    const std::string token = token_of(backend, true);
    say("[screen_probe_grounding] input screenshot: <" + std::to_string(utils::count_code_points(screenshot_b64)) +
        "-char " + std::string(media_type) + " b64>");
    const Route route = route_of(token);
    const std::string model = route.log_model(token);
    span_clock().log("model_request_sent",
                     {{"kind", "grounding"}, {"backend", token}, {"model", model}, {"sub_task", sub_task_content}});
    return timed_call(
        "grounding", token, model,
        [&]() -> std::pair<GroundingResult, std::string> {
            if (route.uitars) {
                const std::string url = upload_image_bytes(decode_b64(screenshot_b64), "screenshot.webp");
                return uitars_probe().grounding_with_raw(task, url, sub_task_content);
            }
            if (route.anthropic || route.openai)
                return grounding_via_gateway(task, screenshot_b64, media_type, sub_task_content,
                                             route.anthropic ? *route.anthropic : *route.openai, should_stop);
            throw ValueError(unknown_backend("screen_probe_grounding", token));
        },
        [](const GroundingResult& r) {
            return NamedValues{{"founded", r.founded},
                               {"xy", "(" + std::to_string(r.x) + "," + std::to_string(r.y) + ")"}};
        });
}

std::string screen_probe_judge(const std::string& task, const std::string& screenshot_b64,
                               const std::string& sub_task_content, const std::optional<std::string>& backend,
                               const std::optional<std::string>& screenshot_before_b64, std::string_view media_type,
                               const StopCheck& should_stop) {
    const std::string token = token_of(backend, false);
    if (screenshot_before_b64)
        say("[screen_probe_judge] input screenshots: before=<" +
            std::to_string(utils::count_code_points(*screenshot_before_b64)) + "-char b64> | after=<" +
            std::to_string(utils::count_code_points(screenshot_b64)) + "-char b64>  ct=" + std::string(media_type));
    else
        say("[screen_probe_judge] input screenshot: <" + std::to_string(utils::count_code_points(screenshot_b64)) +
            "-char " + std::string(media_type) + " b64>");
    const Route route = route_of(token);
    const std::string model = route.log_model(token);
    span_clock().log("model_request_sent", {{"kind", "judge"},
                                            {"backend", token},
                                            {"model", model},
                                            {"sub_task", sub_task_content},
                                            {"has_before", screenshot_before_b64.has_value()}});
    return timed_call(
        "judge", token, model,
        [&]() -> std::pair<std::string, std::string> {
            if (route.uitars) {
                const std::string url = upload_image_bytes(decode_b64(screenshot_b64), "screenshot.webp");
                std::optional<std::string> before_url;
                if (screenshot_before_b64)
                    before_url = upload_image_bytes(decode_b64(*screenshot_before_b64), "screenshot_before.webp");
                return uitars_probe().judge_with_raw(task, url, sub_task_content, before_url);
            }
            if (route.anthropic || route.openai)
                return judge_via_gateway(task, screenshot_b64, media_type, sub_task_content,
                                         route.anthropic ? *route.anthropic : *route.openai, screenshot_before_b64,
                                         should_stop);
            throw ValueError(unknown_backend("screen_probe_judge", token));
        },
        [](const std::string& status) { return NamedValues{{"status", status}}; });
}

}  // namespace zephra::agents::screen_probe
