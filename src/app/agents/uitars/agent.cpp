#include "app/agents/uitars/agent.h"

#include "app/agents/uitars/py_literal.h"
#include "app/agents/uitars/model_input.h"
#include "app/utils/numfmt.h"
#include "app/utils/text.h"
#include "app/diag/console.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>
#include <typeinfo>

namespace zephra::agents::uitars {

namespace {

using Clock = std::chrono::steady_clock;

const char* kNudge =
    "Your previous action had NO observable effect on the screen. Do NOT repeat it. Choose a completely different "
    "approach: a different click target, a different action (keypress, scroll, drag), or press Esc. If the task is "
    "already complete, output terminate().";

constexpr int kStuckLimit = 3;
constexpr int kNoopLimit = 3;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

void say(const std::string& line) { diag::console_line(line); }

std::string whole(double v) { return utils::format_fixed(v, 0); }

// "Kind: message" of a failure.
std::string error_text(const std::exception& e) {
    std::string kind = "RuntimeError";
    if (dynamic_cast<const std::invalid_argument*>(&e) || dynamic_cast<const std::domain_error*>(&e))
        kind = "ValueError";
    return kind + ": " + e.what();
}

// Lets go of held buttons and keys when the run leaves, however it leaves.
struct ReleaseGuard {
    Operator& op;
    ~ReleaseGuard() { op.release_held(); }
};

}  // namespace

int post_action_wait_ms(std::string_view t) {
    static const std::vector<std::pair<std::string_view, int>> table = {
        {"click", 250},       {"left_click", 250}, {"left_single", 250},     {"left_double", 400}, {"double_click", 400},
        {"right_single", 250}, {"right_click", 250}, {"middle_click", 250},  {"drag", 500},        {"left_click_drag", 500},
        {"select", 500},      {"type", 300},       {"hotkey", 200},          {"press", 50},        {"release", 50},
        {"scroll", 400},      {"mouse_move", 50},  {"hover", 50},            {"wait", 0}};
    for (const auto& [k, v] : table)
        if (k == t) return v;
    return 100;
}

bool is_real_action(std::string_view t) {
    static const std::vector<std::string_view> real = {
        "click",        "left_click", "left_single", "double_click", "left_double",     "right_click", "right_single",
        "middle_click", "triple_click", "mouse_move", "hover",       "drag",            "left_click_drag", "select",
        "type",         "hotkey",     "press",       "release",      "scroll"};
    return std::find(real.begin(), real.end(), t) != real.end();
}

bool _is_executable(const GuiAction& p) {
    const std::string& t = p.action_type;
    if (t == "wait" || t == "finished" || t == "call_user") return true;
    static const std::vector<std::string_view> pointed = {"click", "double_click", "right_click", "triple_click",
                                                          "middle_click", "mouse_move", "hover", "drag",
                                                          "left_click_drag", "select"};
    if (std::find(pointed.begin(), pointed.end(), t) != pointed.end()) return p.start_coords.has_value();
    auto nonempty = [&](const char* key) {
        if (!p.action_inputs.is_object() || !p.action_inputs.contains(key)) return false;
        return utils::json_truthy(p.action_inputs.at(key));
    };
    if (t == "type") return nonempty("content");
    if (t == "hotkey" || t == "press" || t == "release") return nonempty("key");
    return true;
}

std::string _norm(const std::optional<std::string>& s) {
    if (!s) return "";
    std::string out;
    for (char32_t cp : utils::decode_utf8(*s))
        if (!utils::is_unicode_space(cp)) utils::append_utf8(out, cp);
    return out;
}

GUIAgent::GUIAgent(std::shared_ptr<GUIAgentModel> model_, std::shared_ptr<Operator> op_, Options options_)
    : model(std::move(model_)), op(std::move(op_)), options(std::move(options_)) {
    if (!model) throw std::invalid_argument("GUIAgent needs a model");
    if (!op) throw std::invalid_argument("GUIAgent needs an operator");
}

std::string GUIAgent::status() const {
    std::lock_guard lock(status_mutex_);
    return status_;
}

void GUIAgent::set_status(std::string_view s) {
    std::lock_guard lock(status_mutex_);
    status_ = std::string(s);
}

void GUIAgent::pause(double seconds) const {
    if (seconds <= 0) return;
    if (options.sleep)
        options.sleep(seconds);
    else
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

void GUIAgent::_append_error(const std::string& kind) {
    conversations.push_back(Json{{"from", "gpt"},
                                 {"value", "ERROR: " + kind},
                                 {"predictions", Json::array({Json{{"action_type", kind}, {"action_inputs", Json::object()}}})}});
}

// What the loop carries from one step to the next.
struct GUIAgent::LoopState {
    int step = 0;
    int stuck = 0;
    int noop = 0;
    int env_errors = 0;
    std::string last_answer;
    std::optional<std::string> pending_nudge;
};

// What one step gathers, in the order it gathers it.
struct GUIAgent::StepState {
    StepTimings timings;
    Screenshot shot;
    PreparedImage image;
    std::string image_b64;
    std::optional<std::string> delivered_nudge;
    std::vector<int> indices;
    ModelResult result;
    bool stuck_abort = false;
    bool is_noop = false;
    bool noop_abort = false;
    std::string_view ended;  // "end", "call_user" or "error" when the walk ends the run
    std::optional<std::string> exec_error;
    std::string last_type;
};

namespace {

// The step numbers of the window's turns that still carry their image.
std::vector<int> image_steps(const Json& window) {
    std::vector<int> indices;
    for (const Json& t : window)
        if (t.value("from", "") == "human" && !t.value("image_b64", "").empty() && t.contains("step_index"))
            indices.push_back(t["step_index"].get<int>());
    return indices;
}

// " in=..tok out=..tok" from the server's usage, or an estimate from the image.
std::string usage_text(const ModelResult& result, const PreparedImage& image) {
    if (result.usage.is_object() && result.usage.contains("prompt_tokens") && !result.usage["prompt_tokens"].is_null()) {
        const Json& u = result.usage;
        std::string tokens =
            " in=" + text_of(u["prompt_tokens"]) + "tok out=" +
            (u.contains("completion_tokens") && !u["completion_tokens"].is_null() ? text_of(u["completion_tokens"]) : "?") +
            "tok";
        if (u.contains("cached_tokens") && u["cached_tokens"].is_number_integer())
            tokens += " cached=" + text_of(u["cached_tokens"]) + "tok";
        return tokens;
    }
    return " (~" + std::to_string(static_cast<long long>(image.width) * image.height / 1024) + "img-tok)";
}

}  // namespace

RunResult GUIAgent::run(const std::string& instruction, const Json& history_messages) {
    set_status(StatusEnum::RUNNING);
    conversations = Json::array();
    ReleaseGuard release{*op};

    const std::string history_text =
        history_messages.is_array() && !history_messages.empty() ? format_history_messages(history_messages) : "";
    LoopState loop;
    for (;;) {
        std::optional<std::string_view> ended = _limit_reached(loop);
        if (!ended) ended = _run_step(instruction, history_text, loop);
        if (ended) {
            set_status(*ended);
            return RunResult{std::string(*ended), conversations};
        }
    }
}

std::optional<std::string_view> GUIAgent::_limit_reached(LoopState& loop) {
    if (stopped_.load()) return StatusEnum::USER_STOP;
    if (loop.step >= options.max_loop_count) {
        _append_error("max_loop");
        return StatusEnum::MAX_LOOP;
    }
    if (loop.env_errors >= MAX_SNAPSHOT_ERR_CNT) {
        _append_error("error_env");
        return StatusEnum::ERROR_ENV;
    }
    return std::nullopt;
}

std::optional<std::string_view> GUIAgent::_run_step(const std::string& instruction, const std::string& history_text,
                                                    LoopState& loop) {
    StepState s;
    if (!_take_screenshot(s, loop) || !_prepare_image(s, loop)) return std::nullopt;
    _push_screen_turn(s, loop);
    const Json messages = _messages_for_model(instruction, history_text, s);
    if (!_invoke_model(messages, s, loop)) return std::nullopt;
    _push_answer_turn(s);

    // A stop that came during the model call: this step's actions are not
    // carried out.
    if (stopped_.load()) return StatusEnum::USER_STOP;

    // Repetition.
    const std::string current = _norm(s.result.prediction);
    loop.stuck = !current.empty() && current == loop.last_answer ? loop.stuck + 1 : 0;
    loop.last_answer = current;
    s.stuck_abort = loop.stuck >= kStuckLimit;
    if (s.stuck_abort) {
        say("[agent] stuck \u2014 same output " + std::to_string(loop.stuck + 1) + " turns in a row; aborting");
    } else if (loop.stuck >= 1 && !loop.pending_nudge) {
        loop.pending_nudge = kNudge;
        say("[agent] stuck x" + std::to_string(loop.stuck) + ": nudge queued for next turn");
    }

    _say_step(loop.step, s, loop.stuck);

    // Executability.
    const std::vector<GuiAction>& parsed = s.result.parsed;
    s.is_noop = parsed.empty() || !std::any_of(parsed.begin(), parsed.end(), _is_executable);
    loop.noop = s.is_noop ? loop.noop + 1 : 0;
    s.noop_abort = s.is_noop && loop.noop >= kNoopLimit;

    if (!s.is_noop && !s.stuck_abort) _execute_actions(s);
    if (options.on_step) options.on_step(_step_report(s, loop));
    return _step_outcome(s, loop);
}

bool GUIAgent::_take_screenshot(StepState& s, LoopState& loop) {
    const auto t0 = Clock::now();
    try {
        s.shot = op->screenshot();
        if (options.downscale_box)
            s.shot.png = fit_within(s.shot.png, options.downscale_box->first, options.downscale_box->second);
    } catch (const std::exception& e) {
        say(std::string("[agent] screenshot error: ") + e.what());
        ++loop.env_errors;
        pause(1.0);
        return false;
    }
    s.timings.screenshot_ms = ms_since(t0);
    return true;
}

// The image for the model: the family's own resize, or a plain downscale to
// the configured (or the profile's) bounds.
bool GUIAgent::_prepare_image(StepState& s, LoopState& loop) const {
    const auto t0 = Clock::now();
    const ModelProfile& profile = model->profile;
    try {
        if (profile.client_preprocess_resize) {
            s.image = preprocess_image(s.shot.png, model->family, options.jpeg_quality, options.image_scale);
        } else {
            const int long_edge = options.max_long_edge ? *options.max_long_edge
                                  : profile.max_long_edge && *profile.max_long_edge ? *profile.max_long_edge
                                                                                    : 1920;
            const long long pixels = options.max_pixels ? *options.max_pixels
                                     : profile.max_pixels && *profile.max_pixels ? *profile.max_pixels
                                                                                 : 0;
            s.image = downscale_only(s.shot.png, options.jpeg_quality, long_edge, options.image_scale, pixels);
        }
    } catch (const std::exception& e) {
        say(std::string("[agent] preprocess error: ") + e.what());
        ++loop.env_errors;
        return false;
    }
    s.image_b64 = encode_base64(s.image.bytes);
    s.timings.preprocess_ms = ms_since(t0);
    s.timings.upload_kb = static_cast<double>(s.image.bytes.size()) / 1024.0;
    return true;
}

// The screen's turn, carrying a queued nudge when there is one.
void GUIAgent::_push_screen_turn(StepState& s, LoopState& loop) {
    Json turn = {{"from", "human"},
                 {"value", "<image>"},
                 {"image_b64", std::move(s.image_b64)},
                 {"image_mime", s.image.mime},
                 {"image_width", s.image.width},
                 {"image_height", s.image.height},
                 {"screen_width", s.shot.width},
                 {"screen_height", s.shot.height},
                 {"scale_factor", s.shot.scale_factor},
                 {"step_index", loop.step}};
    if (loop.pending_nudge && !loop.pending_nudge->empty()) {
        turn["nudge_text"] = *loop.pending_nudge;
        say("[agent] delivered nudge with this screenshot");
        s.delivered_nudge = loop.pending_nudge;
        loop.pending_nudge.reset();
    }
    conversations.push_back(std::move(turn));
}

Json GUIAgent::_messages_for_model(const std::string& instruction, const std::string& history_text, StepState& s) {
    Json window = slide_image_window(conversations, MAX_IMAGE_LENGTH);
    s.indices = image_steps(window);
    Json messages = model->build_messages(instruction, window, history_text);
    // Uploaded URLs go back into the kept turns (same order and length).
    for (size_t i = 0; i < window.size() && i < conversations.size(); ++i)
        if (window[i].contains("_uploaded_url")) conversations[i]["_uploaded_url"] = window[i]["_uploaded_url"];
    return messages;
}

bool GUIAgent::_invoke_model(const Json& messages, StepState& s, LoopState& loop) const {
    const auto t0 = Clock::now();
    try {
        s.result = model->invoke(messages, ImageSize{static_cast<double>(s.image.width), static_cast<double>(s.image.height)},
                                 {s.shot.width, s.shot.height}, s.shot.scale_factor);
    } catch (const std::exception& e) {
        say(std::string("[agent] model invoke failed: ") + e.what());
        ++loop.env_errors;
        return false;
    }
    s.timings.model_ms = ms_since(t0);
    return true;
}

void GUIAgent::_push_answer_turn(const StepState& s) {
    Json predictions = Json::array();
    for (const auto& r : s.result.parsed) predictions.push_back(r.to_json());
    conversations.push_back(
        Json{{"from", "gpt"}, {"value", get_summary(s.result.prediction)}, {"predictions", std::move(predictions)}});
}

// The console lines of one step: timings and usage, the model's text, and
// how each target was mapped to the screen.
void GUIAgent::_say_step(int step, const StepState& s, int stuck) {
    const StepTimings& timings = s.timings;
    const PreparedImage& image = s.image;
    const ModelResult& result = s.result;
    const std::string tag = "[step " + std::to_string(step) + "]";
    say("\n" + tag + " shot=" + whole(timings.screenshot_ms) + "ms prep=" + whole(timings.preprocess_ms) +
        "ms img=" + whole(timings.upload_kb) + "KB " + std::to_string(image.width) + "x" + std::to_string(image.height) +
        usage_text(result, image) + " model=" + whole(timings.model_ms) + "ms" +
        (result.ttft ? " ttft=" + whole(*result.ttft * 1000) + "ms" : "") +
        (result.tpot ? " tpot=" + whole(*result.tpot * 1000) + "ms" : "") +
        (stuck ? " stuck=" + std::to_string(stuck) : ""));
    say(tag + " model: " + (result.prediction ? *result.prediction : "None"));
    for (const auto& r : result.parsed) {
        if (!r.start_coords) continue;
        say(tag + " coord: shot=" + std::to_string(s.shot.width) + "x" + std::to_string(s.shot.height) +
            " sent=" + std::to_string(image.width) + "x" + std::to_string(image.height) +
            " scale=" + utils::format_fixed(s.shot.scale_factor, 2) + " raw=" + quoted_form(r.raw) + " -> click=(" +
            std::to_string(r.start_coords->x) + ", " + std::to_string(r.start_coords->y) + ")");
    }
}

// Carries out the answer's actions in order, up to "finished", "call_user"
// or the first failure.
void GUIAgent::_execute_actions(StepState& s) const {
    const auto t0 = Clock::now();
    const std::vector<GuiAction>& parsed = s.result.parsed;
    for (size_t i = 0; i < parsed.size(); ++i) {
        const GuiAction& rec = parsed[i];
        if (rec.action_type == "finished") {
            s.ended = StatusEnum::END;
            break;
        }
        if (rec.action_type == "call_user") {
            s.ended = StatusEnum::CALL_USER;
            break;
        }
        // A record without its target (or text, or key) is never acted on.
        if (_is_executable(rec)) {
            try {
                op->execute(rec);
            } catch (const std::exception& e) {
                say(std::string("[agent] execute error: ") + e.what());
                s.exec_error = error_text(e);
                s.ended = StatusEnum::ERROR;
                break;
            }
            s.last_type = rec.action_type;
        }
        if (i + 1 < parsed.size()) pause(_MULTI_ACTION_GAP_MS / 1000.0);
    }
    s.timings.execute_ms = ms_since(t0);
}

StepReport GUIAgent::_step_report(const StepState& s, const LoopState& loop) const {
    StepReport report;
    report.loop = loop.step;
    report.prediction = s.result.prediction;
    report.parsed = s.result.parsed;
    report.timings = s.timings;
    report.usage = s.result.usage;
    report.image_bytes = s.image.bytes;
    report.image_mime = s.image.mime;
    report.image_size = {s.image.width, s.image.height};
    report.screen_size = {s.shot.width, s.shot.height};
    report.scale_factor = s.shot.scale_factor;
    report.finish_reason = s.result.finish_reason;
    report.response_id = s.result.response_id;
    report.thinking_blocks = s.result.thinking_blocks;
    report.model_kwargs = s.result.request_kwargs_snapshot;
    report.stuck_cnt = loop.stuck;
    report.noop_cnt = loop.noop;
    report.is_noop = s.is_noop;
    report.nudge_text = s.delivered_nudge;
    report.image_indices_in_context = s.indices;
    report.executed = !s.is_noop && !s.stuck_abort && !s.exec_error;
    report.execution_exception = s.exec_error;
    return report;
}

// Ends the run on a limit or an ending action; otherwise waits for the
// desktop to settle and moves on to the next step.
std::optional<std::string_view> GUIAgent::_step_outcome(const StepState& s, LoopState& loop) {
    const auto noop_line = [&] {
        say(std::string("[agent] ") + (s.result.parsed.empty() ? "no action parsed" : "action has no target") +
            " (noop " + std::to_string(loop.noop) + "/3). raw: " +
            quoted_form(utils::cut_code_points(s.result.prediction.value_or(""), 120)));
    };
    if (s.stuck_abort) {
        _append_error("stuck");
        return StatusEnum::STUCK;
    }
    if (s.noop_abort) {
        noop_line();
        _append_error("no_action");
        return StatusEnum::NO_ACTION;
    }
    if (!s.ended.empty()) return s.ended;
    if (s.is_noop) {
        noop_line();
        ++loop.step;
        return std::nullopt;
    }
    int wait = post_action_wait_ms(s.last_type);
    if (options.loop_interval_ms > 0) wait = std::max(wait, options.loop_interval_ms);
    pause(wait / 1000.0);
    ++loop.step;
    return std::nullopt;
}

}  // namespace zephra::agents::uitars
