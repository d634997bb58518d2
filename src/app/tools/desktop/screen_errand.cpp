#include "app/tools/desktop/screen_errand.h"
#include "app/tools/desktop/screen_errand_p.h"

#include "app/agents/agent_base_desk.h"
#include "app/agents/context.h"
#include "app/agents/image_refs.h"
#include "app/agents/model_ids.h"
#include "app/diag/console.h"
#include "app/diag/span_clock.h"
#include "app/tools/desktop/desk_control.h"
#include "app/tools/desktop/desk_control_p.h"
#include "app/utils/ascii.h"
#include "app/utils/error_kind.h"
#include "app/utils/join.h"
#include "app/utils/json_fields.h"
#include "app/utils/quoted_text.h"
#include "app/utils/text.h"

#include <QRegularExpression>
#include <QString>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <algorithm>
#include <thread>

namespace zephra::tools {

const std::set<std::string> NON_DESC_ACTIONS = {"click", "double_click", "drag", "wait", "type", "press", "scroll"};
const std::set<std::string> DESC_ACTIONS = {"click_desc", "double_click_desc", "drag_desc", "wait_desc",
                                            "check_desc"};
const std::set<std::string> MOUSE_ACTIONS = {"click",      "double_click",      "drag",     "scroll",
                                             "click_desc", "double_click_desc", "drag_desc"};
const std::set<std::string> TRAILING_JUDGE_ACTIONS = {"wait_desc", "check_desc"};
const std::set<std::string> BEFORE_CAPTURE_TRIGGER_ACTIONS = {"wait_desc"};
const std::string NEXT_CALL_REMINDER =
    "\u2501\u2501\u2501\u2501\u2501\n"
    "如果你要继续进行 screen_errand 操作，请尽可能在下一个 screen_errand 一次性完成接下来的全部操作。\n"
    "遇到无法预判的情况，你可以假设会出现最可能出现的结果，然后继续编写接下来的操作。\n\n";

namespace {

void say(const std::string& line) { diag::console_line(line); }

// Name and raw arguments of a trimmed line, when it has the shape of one
// action: NAME ( ARGS ) with ARGS running to the line's last ")".
struct ActionLine {
    std::string name;
    std::string raw_args;
};
std::optional<ActionLine> match_action(const std::string& line) {
    static const QRegularExpression re(QStringLiteral("^(\\w+)\\s*\\((.*)\\)\\s*$"),
                                       QRegularExpression::UseUnicodePropertiesOption |
                                           QRegularExpression::DotMatchesEverythingOption);
    const auto m = re.match(QString::fromStdString(line));
    if (!m.hasMatch()) return std::nullopt;
    return ActionLine{utils::trim(m.captured(1).toStdString()), m.captured(2).toStdString()};
}

bool is_action_line(const std::string& trimmed) { return !trimmed.empty() && trimmed[0] != '#'; }

// Desktop control of this program: its capture and mapping, the input
// automation layer it sets up, and the macOS key-chord poster.
class DeskControlErrandDesk final : public ErrandDesk {
public:
    std::string capture_screenshot_base64(int w, int h) override {
        return desk_control::capture_screenshot_base64(w, h);
    }
    void ensure_imports() override { desk_control::_ensure_imports(); }
    std::pair<int, int> to_screen_xy(long long x, long long y) override { return desk_control::_to_screen_xy(x, y); }
    void click(int x, int y, const std::string& b) override { lib()->click(x, y, b); }
    void double_click(int x, int y, const std::string& b) override { lib()->double_click(x, y, b); }
    void glide(int x, int y, double s) override { lib()->glide(x, y, s); }
    void mouse_down(const std::string& b) override { lib()->mouse_down(b); }
    void mouse_up(const std::string& b) override { lib()->mouse_up(b); }
    void vscroll(int units) override { lib()->vscroll(units); }
    void hscroll(int notches) override { lib()->hscroll(notches); }
    void hscroll_win32(long long units) override { desk_control::detail::win_hscroll(units); }
    void tap(const std::string& k) override { lib()->tap(k); }
    void chord(const std::vector<std::string>& keys, double interval) override { lib()->chord(keys, interval); }
    bool type_text(const std::string& t) override { return desk_control::_type_text(t); }
    std::vector<std::string> normalize_press_keys(const std::vector<std::string>& keys) override {
        return desk_control::normalize_press_keys(keys);
    }
    bool post_hotkey(const std::vector<std::string>& keys, double interval) override {
        return desk_control::detail::mac_post_hotkey(keys, interval);
    }
    // Only macOS records how the latest text went in; elsewhere a send key
    // does not depend on it.
    std::string last_inject_mode() override { return "single"; }
    std::string platform() override { return desk_control::running_platform(); }
    bool sleep(double seconds, const StopCheck& stop) override {
        using Clock = std::chrono::steady_clock;
        const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
        for (;;) {
            if (stop && stop()) return false;
            const Clock::duration left = end - Clock::now();
            if (left <= Clock::duration::zero()) return true;
            std::this_thread::sleep_for(std::min<Clock::duration>(left, std::chrono::milliseconds(20)));
        }
    }

private:
    // The layer, held by the caller's full expression while an operation runs
    // on it and let go right after (a layer kept beyond that would keep its
    // connection to the display open after desktop control replaced it).
    static std::shared_ptr<desk_control::Automation> lib() {
        desk_control::_ensure_imports();
        auto a = desk_control::_automation();
        if (!a) throw agents::DeskControlUnavailable();
        return a;
    }
};

std::mutex& desk_mutex() {
    static std::mutex m;
    return m;
}
std::shared_ptr<ErrandDesk>& desk_slot() {
    static std::shared_ptr<ErrandDesk> slot;
    return slot;
}

}  // namespace

std::vector<std::string> _action_lines(std::string_view script) {
    std::vector<std::string> out;
    for (const auto& line : _split_lines(script)) {
        std::string t = utils::trim(line);
        if (is_action_line(t)) out.push_back(std::move(t));
    }
    return out;
}

std::shared_ptr<ErrandDesk> make_default_errand_desk() { return std::make_shared<DeskControlErrandDesk>(); }

std::shared_ptr<ErrandDesk> errand_desk() {
    std::lock_guard lock(desk_mutex());
    if (!desk_slot()) desk_slot() = make_default_errand_desk();
    return desk_slot();
}

void set_errand_desk(std::shared_ptr<ErrandDesk> desk) {
    std::lock_guard lock(desk_mutex());
    desk_slot() = std::move(desk);
}

// ---- script helpers -----------------------------------------------------------

std::string _strip_trailing_judge_actions(const std::string& script) {
    if (script.empty()) return script;
    std::vector<std::string> lines = _split_lines(script);
    while (!lines.empty()) {
        const std::string t = utils::trim(lines.back());
        if (t.empty() || t[0] == '#') {
            lines.pop_back();
            continue;
        }
        const auto m = match_action(t);
        if (m && TRAILING_JUDGE_ACTIONS.count(m->name)) {
            lines.pop_back();
            continue;
        }
        break;
    }
    return utils::join(lines, "\n");
}

std::string _format_result(const std::vector<std::string>& steps, std::optional<int> fail_idx,
                           const std::optional<std::string>& fail_msg, bool stopped) {
    const std::string n = std::to_string(steps.size());
    std::string head;
    if (stopped)
        head = "screen_errand 已被用户停止。脚本共 " + n + " 行被尝试执行，后续未执行的行已跳过。";
    else if (steps.empty() && !fail_msg)
        return "screen_errand 执行完成。脚本为空，未执行任何操作（仅返回当前截图）。";
    else if (!fail_idx && !fail_msg)
        head = "screen_errand 执行完成。全部 " + n + " 步均已执行成功。";
    else if (fail_idx)
        head = "screen_errand 执行中断。脚本共 " + n + " 行被尝试执行，第 " + std::to_string(*fail_idx + 1) +
               " 步失败，后续未执行的行已跳过。";
    else
        head = "screen_errand 执行中断。脚本共 " + n + " 行被尝试执行，后续未执行的行已跳过。";
    std::string out = head + "\n\n执行明细：";
    for (std::size_t i = 0; i < steps.size(); ++i) {
        std::string num = std::to_string(i + 1);
        if (num.size() < 2) num = " " + num;
        out += "\n  " + num;
        if (fail_idx && static_cast<std::size_t>(*fail_idx) == i) {
            const std::string msg = fail_msg && !fail_msg->empty() ? *fail_msg : "(unknown error)";
            out += ". [FAILED] " + steps[i] + "   \u2014   " + msg;
        } else {
            out += ". [OK]     " + steps[i];
        }
    }
    // An error that belongs to no line is still reported.
    if (!fail_idx && fail_msg && !fail_msg->empty()) out += "\n  错误：" + *fail_msg;
    return out;
}

bool _dual_image_judge_enabled() {
    const char* raw = std::getenv(std::string(DUAL_IMAGE_JUDGE_ENV).c_str());
    const std::string v = utils::ascii_lower(utils::trim(raw ? raw : "1"));
    return v == "1" || v == "true" || v == "yes" || v == "on";
}

std::set<int> _compute_capture_before_indices(const std::string& script) {
    std::vector<std::string> names;
    for (const auto& line : _split_lines(script)) {
        const std::string t = utils::trim(line);
        if (!is_action_line(t)) continue;
        const auto m = match_action(t);
        names.push_back(m ? m->name : std::string());
    }
    std::set<int> out;
    for (std::size_t i = 0; i + 1 < names.size(); ++i)
        if (!BEFORE_CAPTURE_TRIGGER_ACTIONS.count(names[i]) && BEFORE_CAPTURE_TRIGGER_ACTIONS.count(names[i + 1]))
            out.insert(static_cast<int>(i));
    return out;
}

// ---- the runner ------------------------------------------------------------------

ScriptRunner::ScriptRunner(std::string script, ProgressSink callback, StopCheck stop, std::shared_ptr<ErrandDesk> desk)
    : script_(std::move(script)),
      callback_(std::move(callback)),
      stop_(std::move(stop)),
      desk_(desk ? std::move(desk) : errand_desk()),
      dual_image_judge_(_dual_image_judge_enabled()) {
    if (dual_image_judge_) capture_before_indices_ = _compute_capture_before_indices(script_);
}

bool ScriptRunner::stop_requested() const {
    if (!stop_) return false;
    try {
        return stop_();
    } catch (...) {
        // The stop check is the calling turn's; one that fails to answer
        // means no stop was asked for, and the script runs on (a stop
        // itself arrives as `true`, never as an exception).
        return false;
    }
}

void ScriptRunner::_emit(Json event) {
    if (!callback_) return;
    try {
        callback_(event);
    } catch (...) {
        // A misbehaving consumer never stops the script.
    }
}

void ScriptRunner::_fail(const std::string& msg) {
    if (!executed_steps_.empty()) fail_idx_ = static_cast<int>(executed_steps_.size()) - 1;
    fail_msg_ = msg;
}

void ScriptRunner::_finish_emit() {
    Json ev = Json::object();
    ev["type"] = "screen_errand_finished";
    ev["fail_idx"] = fail_idx_ ? Json(*fail_idx_) : Json();
    ev["fail_msg"] = fail_msg_ ? Json(*fail_msg_) : Json();
    ev["total_steps"] = executed_steps_.size();
    if (stopped_) ev["stopped"] = true;
    _emit(std::move(ev));
}

std::optional<std::string> ScriptRunner::_exec_non_desc(const std::string& name, const std::string& raw_args) {
    try {
        _exec_action(name, raw_args, *desk_, stop_);
        return std::nullopt;
    } catch (const ErrandStopped&) {
        throw;
    } catch (const std::invalid_argument& e) {
        return std::string("parse error: ") + e.what();
    } catch (const std::exception& e) {
        return "execute error: " + error_text(e);
    }
}

namespace {
Json step_event(const char* phase, int index, const std::string& line, bool is_mouse) {
    Json ev = Json::object();
    ev["type"] = "screen_errand_step";
    ev["phase"] = phase;
    ev["index"] = index;
    ev["line"] = line;
    ev["is_mouse"] = is_mouse;
    return ev;
}
}  // namespace

void ScriptRunner::run() {
    _emit_started();
    if (utils::trim(script_).empty()) {
        _finish_emit();
        return;
    }
    OpenLine open_line;
    try {
        if (_run_lines(open_line) && !desk_->sleep(POST_SCRIPT_SETTLE, stop_)) stopped_ = true;
        _finish_emit();
    } catch (const std::exception& e) {
        _end_after_error(e, open_line);
        _finish_emit();
    }
}

void ScriptRunner::_emit_started() {
    Json started = Json::object();
    started["type"] = "screen_errand_started";
    _emit(std::move(started));
    if (dual_image_judge_)
        say("[screen_errand] dual-image judge: ON (pre-judge captures planned: " +
            std::to_string(capture_before_indices_.size()) + ")");
    else
        say("[screen_errand] dual-image judge: OFF (explicitly disabled via " + std::string(DUAL_IMAGE_JUDGE_ENV) +
            ")");
}

// Every action line in order, a pause between them; false when the script
// ends early (the user's Stop, a failed or unreadable line).
bool ScriptRunner::_run_lines(OpenLine& open_line) {
    for (const auto& raw_line : _split_lines(script_)) {
        const std::string line = utils::trim(raw_line);
        if (!is_action_line(line)) continue;
        // The user's Stop ends the script before its next line.
        if (stop_requested()) {
            stopped_ = true;
            return false;
        }
        if (!_run_line(line, open_line)) return false;
        if (!desk_->sleep(INTER_ACTION_SLEEP, stop_)) {
            stopped_ = true;
            return false;
        }
    }
    return true;
}

// One line between its begin and end events; false when it failed.
bool ScriptRunner::_run_line(const std::string& line, OpenLine& open_line) {
    executed_steps_.push_back(line);
    const int i = static_cast<int>(executed_steps_.size()) - 1;
    const auto m = match_action(line);
    if (!m) {
        _emit(step_event("begin", i, line, false));
        _fail("unrecognized line syntax: " + utils::quoted_text(line));
        Json ev = step_event("end", i, line, false);
        ev["status"] = "failed";
        ev["error"] = *fail_msg_;
        _emit(std::move(ev));
        return false;
    }
    const bool is_mouse = MOUSE_ACTIONS.count(m->name) > 0;
    _emit(step_event("begin", i, line, is_mouse));
    open_line = std::make_pair(i, is_mouse);
    if (capture_before_indices_.count(i)) _capture_before();
    span_clock().log("action_start", {{"line", line}});
    const std::optional<std::string> msg = _dispatch_action(m->name, m->raw_args);
    span_clock().log("action_end", {{"line", line}, {"status", msg ? "failed" : "ok"}});
    Json ev = step_event("end", i, line, is_mouse);
    ev["status"] = msg ? "failed" : "ok";
    ev["error"] = msg ? Json(*msg) : Json();
    open_line.reset();
    _emit(std::move(ev));
    if (msg) {
        _fail(*msg);
        return false;
    }
    return true;
}

// The screen before a line the judge compares against.
void ScriptRunner::_capture_before() {
    try {
        before_b64_ = _capture_screen_b64(*desk_);
        before_webp_b64_.reset();
    } catch (const std::exception&) {
        // The judge then works with the previous BEFORE, or none.
    }
}

// One action by its kind; the failure text, none when it succeeded.
std::optional<std::string> ScriptRunner::_dispatch_action(const std::string& name, const std::string& raw_args) {
    try {
        if (DESC_ACTIONS.count(name)) return _exec_desc(name, raw_args);
        if (NON_DESC_ACTIONS.count(name)) return _exec_non_desc(name, raw_args);
        return "unknown action " + utils::quoted_text(name);
    } catch (const ErrandStopped&) {
        stopped_ = true;
        return std::string(STOPPED_MESSAGE);
    }
}

// Whatever went wrong, the line and the script are reported as ended.
void ScriptRunner::_end_after_error(const std::exception& e, OpenLine& open_line) {
    const std::string msg = "unexpected runner error: " + error_text(e);
    say("[screen_errand] " + msg);
    if (!fail_msg_) {
        fail_msg_ = msg;
        if (!executed_steps_.empty() && !fail_idx_) fail_idx_ = static_cast<int>(executed_steps_.size()) - 1;
    }
    if (!open_line) return;
    Json ev = step_event("end", open_line->first, executed_steps_[open_line->first], open_line->second);
    ev["status"] = "failed";
    ev["error"] = msg;
    _emit(std::move(ev));
    open_line.reset();
}

// ---- the tool ----------------------------------------------------------------------

Json ScreenErrandTool::input_schema() const {
    Json script = Json::object();
    script["type"] = "string";
    script["description"] =
        "The multi-line operation script for the sub-Agent. ONE action per line; whitespace-only lines and ``#`` "
        "comments are ignored. ``BUTTON`` is either ``left`` or ``right`` (no middle). Allowed actions: "
        "``click(BUTTON, x, y)`` (single click at given pixel coords), ``double_click(x, y)`` (left-only "
        "double-click at given coords); ``click_desc(BUTTON, DESC)`` and ``double_click_desc(DESC)`` (sub-Agent "
        "locates the target visually from DESC; double_click_desc is left-only); ``drag(x1, y1, x2, y2)`` "
        "(left-button drag between given pixel coords) and ``drag_desc(FROM_DESC, TO_DESC)`` (sub-Agent locates "
        "both endpoints visually); ``wait()`` (fixed 1-second sleep) and ``wait_desc(DESC)`` (wait until DESC "
        "becomes true; polls up to 3\u00d7 at 1s intervals, with an early bail when the judge reports the screen is "
        "stable + clearly wrong); ``type(TEXT)``, ``press(KEY)``, ``scroll(DELTA_X, DELTA_Y)`` (at current cursor) "
        "/ ``scroll(DELTA_X, DELTA_Y, X, Y)`` (re-points cursor first), ``check_desc(DESC)``.";
    Json props = Json::object();
    props["script"] = std::move(script);
    Json schema = Json::object();
    schema["type"] = "object";
    schema["required"] = Json::array({"script"});
    schema["properties"] = std::move(props);
    return schema;
}

std::string ScreenErrandTool::description() const {
    return screen_errand_base_description() + "\n\nScreen resolution: " +
           std::to_string(agents::DOWNSCALE_WIDTH.value_or(0)) + "x" +
           std::to_string(agents::DOWNSCALE_HEIGHT.value_or(0)) +
           " pixels. Coordinates are (x, y) integers from the top-left corner.\n\n" +
           agents::get_platform_gui_shortcuts_prompt();
}

ToolResult ScreenErrandTool::execute(const Json& input_data, SharedToolState* shared_state) {
    if (!input_data.is_object()) throw std::invalid_argument("screen_errand input must be an object");
    const auto not_text = [](std::string_view, const Json&) { return std::string("script must be text"); };
    std::string script =
        utils::member_text(input_data, "script", {utils::Unset::falsy, utils::NonText::error, not_text});
    script = _strip_trailing_judge_actions(utils::trim(script));

    ProgressSink callback = shared_state ? shared_state->callback : ProgressSink{};
    StopCheck stop = shared_state ? shared_state->should_stop : StopCheck{};
    auto desk = errand_desk();
    ScriptRunner runner(script, callback, stop, desk);
    runner.run();

    std::string ref;
    try {
        const std::string b64 = _capture_screen_b64(*desk);
        ref = agents::image_ref_from_b64(b64);
        if (ref.rfind("data:", 0) == 0)
            say("[screen_errand] screenshot inline (" + std::to_string(ref.size() / 1024) + " KiB)");
        else
            say("[screen_errand] screenshot: " + ref);
    } catch (const std::exception& e) {
        say(std::string("[screen_errand] couldn't capture/upload final screenshot: ") + e.what());
        ref.clear();
    }

    const std::string report = _format_result(runner.executed_steps(), runner.fail_idx(), runner.fail_msg(),
                                              runner.stopped()) +
                               "\n\n" + NEXT_CALL_REMINDER;
    if (ref.empty()) return Json(report + "\n（未能获取当前截图。）");
    Json text = Json::object();
    text["type"] = "text";
    text["text"] = report;
    Json image = Json::object();
    image["type"] = "image_url";
    image["image_url"] = ref;
    return Json::array({std::move(text), std::move(image)});
}

}  // namespace zephra::tools

ZEPHRA_TOOL_MODULE(screen_errand, zephra::tools::ScreenErrandTool)
