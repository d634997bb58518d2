#include "app/agents/uitars/probe_runner.h"

#include "app/agents/image_refs.h"
#include "app/agents/judge_words.h"
#include "app/agents/screen_probe_numbers.h"
#include "app/agents/uitars/model.h"
#include "app/agents/uitars/profiles.h"
#include "app/agents/uitars/model_input.h"
#include "app/net/wire_line.h"
#include "app/net/wire_settings.h"
#include "app/utils/error_kind.h"
#include "app/utils/quoted_text.h"
#include "app/utils/text.h"

#include <QImage>
#include <QRegularExpression>
#include <QString>

#include <cstdlib>
#include <vector>

namespace zephra::agents::uitars {

const std::string GROUNDING_SYSTEM_PROMPT = R"ZP(You are a GUI grounding agent. You are given a task, your action history, the current screenshot, and a SHORT description of a single target element on the screen. Your job is to either output the pixel coordinate of that target, OR report that the target is not visible on the screen.

## Output Format
```
Thought: ...
Action: click(start_box='<|box_start|>(x,y)<|box_end|>')
```
or, when the described target is NOT visible anywhere on the current screen:
```
Thought: ...
Action: not_found()
```

## Action Space
click(start_box='<|box_start|>(x,y)<|box_end|>')   # target found at (x, y).
not_found()                                        # target is NOT visible on screen.

## Note
- Use English in `Thought` part. Briefly describe what you see at the target and why it matches the requested description (or, for ``not_found``, why no element on the screen plausibly matches).
- ``(x,y)`` must be integer pixel coordinates in the screenshot's coordinate space.
- Use ``not_found()`` ONLY when the described element is genuinely absent (wrong page, hidden behind a modal, app not open yet, etc.). If you can see *something* that plausibly matches the description, pick the best candidate and emit ``click(...)`` — do NOT use ``not_found()`` for low-confidence matches.
- Emit exactly ONE action. Do not output any other actions, code blocks, or extra text after the Action line.

## User Instruction
)ZP";

const std::string JUDGE_SYSTEM_PROMPT = R"ZP(You are a GUI judging agent. You are given a task, your action history, screenshot(s) of the current screen, and a condition to verify. Classify the current screen into EXACTLY ONE of three statuses based on (a) whether the screen looks fully rendered + stable, and (b) whether the condition is satisfied.

## Inputs
You may receive ONE or TWO screenshots:
  * ONE image — the current screen. Evaluate the condition against it.
  * TWO images — labelled BEFORE then AFTER. AFTER is the current screen; BEFORE shows the screen right before the most recent action ran. Use the visible difference as evidence (e.g. for ``X appeared``, confirm X is in AFTER but absent from BEFORE). The classification is always about the AFTER state.

## Output Format
```
Thought: ...
Status: Loading
```
or
```
Thought: ...
Status: Success
```
or
```
Thought: ...
Status: Fail
```

## Note
- Use English in `Thought` part. Briefly cite the visual evidence on the screen that supports your answer.
- The ``Status:`` line must be exactly ``Loading``, ``Success``, or ``Fail`` — no other words, no punctuation, no quotes.
- ``Loading`` — the screen is still loading / mid-transition (loading spinner, progress bar, blank page during navigation, partially-rendered UI, splash / starting screen, animation in flight). Caller will wait and re-check.
- ``Success`` — the screen is fully rendered + stable AND the condition is clearly satisfied. Be strict: if ambiguous, partial, mid-transition, or you cannot confirm — answer ``Loading`` (not ``Success``).
- ``Fail`` — the screen is fully rendered + stable BUT the condition is NOT satisfied. The condition won't become true on its own, so a prior action was likely wrong. Caller will bail immediately.
- When in doubt between ``Loading`` and ``Fail``, prefer ``Loading`` — it just costs the caller another poll; ``Fail`` causes an immediate bail.

## User Instruction
)ZP";

namespace {

constexpr auto kUnicode = QRegularExpression::UseUnicodePropertiesOption;
constexpr auto kNoCase = QRegularExpression::CaseInsensitiveOption;

constexpr double kFetchTimeout = 10.0;
constexpr int kJpegQuality = 85;
constexpr int kReplyCap = 512;

const QRegularExpression& coord_re() {
    static const QRegularExpression re(
        QStringLiteral("\\(\\s*") + probe_numbers::kNumber + QStringLiteral("\\s*,\\s*") + probe_numbers::kNumber +
            QStringLiteral("\\s*\\)"),
        kUnicode);
    return re;
}
const QRegularExpression& click_line_re() {
    static const QRegularExpression re(QStringLiteral("Action\\s*:\\s*click\\s*\\([^)]*\\)"), kUnicode | kNoCase);
    return re;
}
const QRegularExpression& not_found_re() {
    static const QRegularExpression re(QStringLiteral("Action\\s*:\\s*not_found\\s*\\(\\s*\\)"), kUnicode | kNoCase);
    return re;
}
const QRegularExpression& status_re() {
    static const QRegularExpression re(QStringLiteral("Status\\s*:\\s*(loading|success|fail)\\b"), kUnicode | kNoCase);
    return re;
}
const QRegularExpression& fallback_loading() {
    static const QRegularExpression re(
        QStringLiteral("\\b(loading|loading\\.\\.\\.|in[-_ ]?progress|transitioning|mid[-_ ]?transition)\\b"),
        kUnicode | kNoCase);
    return re;
}
const QRegularExpression& fallback_yes() {
    static const QRegularExpression re(QStringLiteral("\\b(yes|true|correct|matches|satisfied|success)\\b"),
                                       kUnicode | kNoCase);
    return re;
}
const QRegularExpression& fallback_no() {
    static const QRegularExpression re(
        QStringLiteral("\\b(no|false|incorrect|does not match|not satisfied|fail|failed)\\b"), kUnicode | kNoCase);
    return re;
}

const std::vector<std::string> kStopStrings = {"\n\nassistant", "\nassistant\n", "<|im_end|>", "<|endoftext|>"};

QString qs(const std::string& s) { return QString::fromStdString(s); }

// A value too large for a double reads as infinity and is held to the int
// range by whole().
std::optional<std::pair<double, double>> pair_in(const QString& text) {
    return probe_numbers::number_pair(text, coord_re());
}

int whole(double d) { return probe_numbers::whole_pixel(d); }

bool is_ipv4_loopback(const std::string& host) {
    static const QRegularExpression re(QStringLiteral("^127\\.\\d{1,3}\\.\\d{1,3}\\.\\d{1,3}$"));
    if (!re.match(qs(host)).hasMatch()) return false;
    for (const QString& part : qs(host).split(u'.'))
        if (part.toInt() > 255) return false;
    return true;
}

std::string raw_of(const ModelResult& r) { return r.prediction ? utils::trim(*r.prediction) : std::string(); }

ModelResult send(const RequestBundle& b) {
    const std::unique_ptr<GUIAgentModel> model = _make_model(kReplyCap);
    return model->invoke(b.messages, ImageSize{static_cast<double>(b.rw), static_cast<double>(b.rh)}, {b.ow, b.oh},
                         1.0);
}

}  // namespace

std::string _build_system(const std::string& system_prompt, const std::string& task) {
    return system_prompt + utils::trim(task) + "\n";
}

std::string _fetch_screenshot_bytes(const std::string& url) {
    auto bytes = fetch_image_bytes(url, kFetchTimeout);
    if (!bytes) throw ValueError("could not fetch screenshot from " + utils::quoted_text(url));
    return std::move(*bytes);
}

double _image_scale() {
    const char* raw = std::getenv("UITARS_IMAGE_SCALE");
    if (!raw) return 0.5;
    const std::string t = utils::trim(raw);
    static const QRegularExpression re(
        QStringLiteral("^[-+]?(?:\\d+(?:\\.\\d*)?|\\.\\d+)(?:[eE][-+]?\\d+)?$|^[-+]?(?:inf|infinity|nan)$"),
        kNoCase);
    if (t.empty() || !re.match(qs(t)).hasMatch()) return 0.5;
    return std::strtod(t.c_str(), nullptr);
}

PreprocessedShot _preprocess_screenshot(const std::string& screenshot_bytes) {
    PreprocessedShot p;
    {
        QImage probe;
        if (!probe.loadFromData(reinterpret_cast<const uchar*>(screenshot_bytes.data()),
                                static_cast<int>(screenshot_bytes.size())))
            throw ValueError("cannot identify the screenshot as an image");
        p.orig_width = probe.width();
        p.orig_height = probe.height();
    }
    const PreparedImage img = preprocess_image(screenshot_bytes, ModelFamily::UI_TARS_V1_5, kJpegQuality, _image_scale());
    p.b64 = encode_base64(img.bytes);
    p.mime = img.mime;
    p.width = img.width;
    p.height = img.height;
    return p;
}

RequestBundle _build_messages(const std::string& system_prompt, const std::string& task,
                              const std::string& screenshot_url, const std::string& sub_task_content,
                              const std::optional<std::string>& screenshot_before_url) {
    const PreprocessedShot cur = _preprocess_screenshot(_fetch_screenshot_bytes(screenshot_url));
    const std::string system = _build_system(system_prompt, task);
    auto image_part = [](const std::string& mime, const std::string& b64) {
        Json url = Json::object();
        url["url"] = "data:" + mime + ";base64," + b64;
        Json part = Json::object();
        part["type"] = "image_url";
        part["image_url"] = std::move(url);
        return part;
    };
    auto text_part = [](const std::string& text) {
        Json part = Json::object();
        part["type"] = "text";
        part["text"] = text;
        return part;
    };
    Json content = Json::array();
    if (screenshot_before_url) {
        const PreprocessedShot before = _preprocess_screenshot(_fetch_screenshot_bytes(*screenshot_before_url));
        content.push_back(text_part("BEFORE (state right before the most recent action):"));
        content.push_back(image_part(before.mime, before.b64));
        content.push_back(text_part("AFTER (current state):"));
    }
    content.push_back(image_part(cur.mime, cur.b64));
    content.push_back(text_part(utils::trim(sub_task_content)));
    Json sys = Json::object();
    sys["role"] = "system";
    sys["content"] = system;
    Json user = Json::object();
    user["role"] = "user";
    user["content"] = std::move(content);
    RequestBundle b;
    b.messages = Json::array({std::move(sys), std::move(user)});
    b.rw = cur.width;
    b.rh = cur.height;
    b.ow = cur.orig_width;
    b.oh = cur.orig_height;
    return b;
}

bool _endpoint_may_receive_screenshots(const std::string& base_url) {
    const std::string lower = QString::fromStdString(base_url).toLower().toStdString();
    if (lower.rfind("https://", 0) == 0) return wire_line::url_host(base_url).value_or("") != "";
    if (lower.rfind("http://", 0) != 0) return false;
    const auto host = wire_line::url_host(base_url);
    return host && (*host == "localhost" || *host == "::1" || is_ipv4_loopback(*host));
}

namespace {
std::optional<double>& one_shot_timeout_override() {
    static std::optional<double> seconds;
    return seconds;
}
}  // namespace

void set_one_shot_timeout_for_tests(std::optional<double> seconds) { one_shot_timeout_override() = seconds; }

std::unique_ptr<GUIAgentModel> _make_model(int max_tokens) {
    // The default server of the GUI agent (a test may point it at a fake).
    std::string base_url = uitars_endpoint_for("").base_url;
    while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
    // Screenshots of the user's screen leave this machine only encrypted.
    if (!_endpoint_may_receive_screenshots(base_url))
        throw RuntimeError("refusing to send screenshots to " + utils::quoted_text(base_url) +
                           ": the UI-TARS endpoint must use https or run on this machine");
    GUIAgentModelOptions o;
    o.base_url = base_url;
    o.api_key = wire_settings::UITARS_API_KEY;
    o.model_name = wire_settings::UITARS_FUNC_MODEL;
    o.family = std::string(ModelFamily::UI_TARS_V1_5);
    const double timeout = one_shot_timeout_override().value_or(wire_settings::UITARS_FUNC_TIMEOUT);
    o.request_timeout = timeout;
    o.max_retries = wire_settings::UITARS_FUNC_RETRIES;
    o.max_tokens = max_tokens;
    o.wire_line = std::make_shared<wire_line::WireClient>(wire_line::make_uitars_wire_line(base_url, timeout, 0));
    auto model = std::make_unique<GUIAgentModel>(std::move(o));
    ModelProfile profile = model->profile;
    profile.stop_strings = kStopStrings;
    model->profile = std::move(profile);
    return model;
}

std::optional<std::pair<double, double>> _parse_xy_from_click_line(const std::string& text) {
    if (text.empty()) return std::nullopt;
    const auto click = click_line_re().match(qs(text));
    if (!click.hasMatch()) return std::nullopt;
    return pair_in(click.captured(0));
}

std::optional<std::pair<double, double>> _parse_xy_from_prediction(const std::string& text) {
    if (text.empty()) return std::nullopt;
    if (auto xy = _parse_xy_from_click_line(text)) return xy;
    return pair_in(qs(text));
}

bool _is_not_found(const std::string& text) { return !text.empty() && not_found_re().match(qs(text)).hasMatch(); }

std::optional<std::string> _parse_judge(const std::string& text) {
    if (text.empty()) return std::nullopt;
    const QString q = qs(text);
    if (const auto m = status_re().match(q); m.hasMatch()) return m.captured(1).toLower().toStdString();
    if (fallback_loading().match(q).hasMatch()) return "loading";
    const bool yes = fallback_yes().match(q).hasMatch();
    // A negated yes word ("not correct") never reads as success: the reply
    // is undecidable, like "not satisfied", which is in both word sets.
    const bool no = fallback_no().match(q).hasMatch() || judge_words::has_negated_yes(q, fallback_yes());
    if (yes && !no) return "success";
    if (no && !yes) return "fail";
    return std::nullopt;
}

std::pair<GroundingResult, std::string> screen_probe_grounding_with_raw(const std::string& task,
                                                                        const std::string& screenshot_url,
                                                                        const std::string& sub_task_content) {
    const RequestBundle b = _build_messages(GROUNDING_SYSTEM_PROMPT, task, screenshot_url, sub_task_content);
    const ModelResult r = send(b);
    const std::string raw = raw_of(r);
    for (const auto& a : r.parsed)
        if (a.start_coords) return {{true, whole(a.start_coords->x), whole(a.start_coords->y)}, raw};
    const double sx = b.rw != 0 ? static_cast<double>(b.ow) / b.rw : 1.0;
    const double sy = b.rh != 0 ? static_cast<double>(b.oh) / b.rh : 1.0;
    auto scaled = [&](const std::pair<double, double>& xy) -> std::pair<GroundingResult, std::string> {
        return {{true, whole(xy.first * sx), whole(xy.second * sy)}, raw};
    };
    if (const auto xy = _parse_xy_from_click_line(raw)) return scaled(*xy);
    // An explicit not_found() is the model's answer; a number pair in its
    // thought is not a location.
    if (_is_not_found(raw)) return {{false, 0, 0}, raw};
    if (const auto xy = _parse_xy_from_prediction(raw)) return scaled(*xy);
    throw ValueError("screen_probe_grounding: couldn't parse a coordinate from model reply: " + utils::quoted_text(raw));
}

GroundingResult screen_probe_grounding(const std::string& task, const std::string& screenshot_url,
                                       const std::string& sub_task_content) {
    return screen_probe_grounding_with_raw(task, screenshot_url, sub_task_content).first;
}

std::pair<std::string, std::string> screen_probe_judge_with_raw(const std::string& task,
                                                                const std::string& screenshot_url,
                                                                const std::string& sub_task_content,
                                                                const std::optional<std::string>& screenshot_before_url) {
    const RequestBundle b =
        _build_messages(JUDGE_SYSTEM_PROMPT, task, screenshot_url, sub_task_content, screenshot_before_url);
    const std::string raw = raw_of(send(b));
    const auto status = _parse_judge(raw);
    if (!status)
        throw ValueError("screen_probe_judge: couldn't parse a status from model reply: " + utils::quoted_text(raw));
    return {*status, raw};
}

std::string screen_probe_judge(const std::string& task, const std::string& screenshot_url,
                               const std::string& sub_task_content,
                               const std::optional<std::string>& screenshot_before_url) {
    return screen_probe_judge_with_raw(task, screenshot_url, sub_task_content, screenshot_before_url).first;
}

}  // namespace zephra::agents::uitars
