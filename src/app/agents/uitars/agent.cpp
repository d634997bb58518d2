#include "app/agents/uitars/agent.h"

#include "app/agents/uitars/py_literal.h"
#include "app/agents/uitars/model_input.h"
#include "app/utils/numfmt.h"
#include "app/utils/text.h"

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

void say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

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

RunResult GUIAgent::run(const std::string& instruction, const Json& history_messages) {
    set_status(StatusEnum::RUNNING);
    conversations = Json::array();
    ReleaseGuard release{*op};

    int step = 0, stuck = 0, noop = 0, env_errors = 0;
    std::string last_answer;
    std::optional<std::string> pending_nudge;
    const std::string history_text =
        history_messages.is_array() && !history_messages.empty() ? format_history_messages(history_messages) : "";
    const ModelProfile& profile = model->profile;

    auto finish = [&](std::string_view status) {
        set_status(status);
        return RunResult{std::string(status), conversations};
    };

    for (;;) {
        if (stopped_.load()) return finish(StatusEnum::USER_STOP);
        if (step >= options.max_loop_count) {
            _append_error("max_loop");
            return finish(StatusEnum::MAX_LOOP);
        }
        if (env_errors >= MAX_SNAPSHOT_ERR_CNT) {
            _append_error("error_env");
            return finish(StatusEnum::ERROR_ENV);
        }
        StepTimings timings;

        // Screenshot.
        auto t0 = Clock::now();
        Screenshot shot;
        try {
            shot = op->screenshot();
            if (options.downscale_box)
                shot.png = fit_within(shot.png, options.downscale_box->first, options.downscale_box->second);
        } catch (const std::exception& e) {
            say(std::string("[agent] screenshot error: ") + e.what());
            ++env_errors;
            pause(1.0);
            continue;
        }
        timings.screenshot_ms = ms_since(t0);

        // Image for the model.
        t0 = Clock::now();
        PreparedImage image;
        try {
            if (profile.client_preprocess_resize) {
                image = preprocess_image(shot.png, model->family, options.jpeg_quality, options.image_scale);
            } else {
                const int long_edge = options.max_long_edge ? *options.max_long_edge
                                      : profile.max_long_edge && *profile.max_long_edge ? *profile.max_long_edge
                                                                                        : 1920;
                const long long pixels = options.max_pixels ? *options.max_pixels
                                         : profile.max_pixels && *profile.max_pixels ? *profile.max_pixels
                                                                                     : 0;
                image = downscale_only(shot.png, options.jpeg_quality, long_edge, options.image_scale, pixels);
            }
        } catch (const std::exception& e) {
            say(std::string("[agent] preprocess error: ") + e.what());
            ++env_errors;
            continue;
        }
        const std::string b64 = encode_base64(image.bytes);
        timings.preprocess_ms = ms_since(t0);
        timings.upload_kb = static_cast<double>(image.bytes.size()) / 1024.0;

        Json turn = {{"from", "human"},
                     {"value", "<image>"},
                     {"image_b64", b64},
                     {"image_mime", image.mime},
                     {"image_width", image.width},
                     {"image_height", image.height},
                     {"screen_width", shot.width},
                     {"screen_height", shot.height},
                     {"scale_factor", shot.scale_factor},
                     {"step_index", step}};
        std::optional<std::string> delivered_nudge;
        if (pending_nudge && !pending_nudge->empty()) {
            turn["nudge_text"] = *pending_nudge;
            say("[agent] delivered nudge with this screenshot");
            delivered_nudge = pending_nudge;
            pending_nudge.reset();
        }
        conversations.push_back(std::move(turn));

        Json window = slide_image_window(conversations, MAX_IMAGE_LENGTH);
        std::vector<int> indices;
        for (const Json& t : window)
            if (t.value("from", "") == "human" && !t.value("image_b64", "").empty() && t.contains("step_index"))
                indices.push_back(t["step_index"].get<int>());
        const Json messages = model->build_messages(instruction, window, history_text);
        // Uploaded URLs go back into the kept turns (same order and length).
        for (size_t i = 0; i < window.size() && i < conversations.size(); ++i)
            if (window[i].contains("_uploaded_url")) conversations[i]["_uploaded_url"] = window[i]["_uploaded_url"];

        // Model call.
        t0 = Clock::now();
        ModelResult result;
        try {
            result = model->invoke(messages, ImageSize{static_cast<double>(image.width), static_cast<double>(image.height)},
                                   {shot.width, shot.height}, shot.scale_factor);
        } catch (const std::exception& e) {
            say(std::string("[agent] model invoke failed: ") + e.what());
            ++env_errors;
            continue;
        }
        timings.model_ms = ms_since(t0);
        const std::vector<GuiAction>& parsed = result.parsed;
        Json predictions = Json::array();
        for (const auto& r : parsed) predictions.push_back(r.to_json());
        conversations.push_back(Json{{"from", "gpt"}, {"value", get_summary(result.prediction)}, {"predictions", predictions}});

        // A stop that came during the model call: this step's actions are not
        // carried out.
        if (stopped_.load()) return finish(StatusEnum::USER_STOP);

        // Repetition.
        const std::string current = _norm(result.prediction);
        stuck = !current.empty() && current == last_answer ? stuck + 1 : 0;
        last_answer = current;
        const bool stuck_abort = stuck >= kStuckLimit;
        if (stuck_abort) {
            say("[agent] stuck \u2014 same output " + std::to_string(stuck + 1) + " turns in a row; aborting");
        } else if (stuck >= 1 && !pending_nudge) {
            pending_nudge = kNudge;
            say("[agent] stuck x" + std::to_string(stuck) + ": nudge queued for next turn");
        }

        // Console report.
        std::string tokens;
        if (result.usage.is_object() && result.usage.contains("prompt_tokens") && !result.usage["prompt_tokens"].is_null()) {
            const Json& u = result.usage;
            tokens = " in=" + text_of(u["prompt_tokens"]) + "tok out=" +
                     (u.contains("completion_tokens") && !u["completion_tokens"].is_null() ? text_of(u["completion_tokens"]) : "?") +
                     "tok";
            if (u.contains("cached_tokens") && u["cached_tokens"].is_number_integer())
                tokens += " cached=" + text_of(u["cached_tokens"]) + "tok";
        } else {
            tokens = " (~" + std::to_string(static_cast<long long>(image.width) * image.height / 1024) + "img-tok)";
        }
        const std::string tag = "[step " + std::to_string(step) + "]";
        say("\n" + tag + " shot=" + whole(timings.screenshot_ms) + "ms prep=" + whole(timings.preprocess_ms) +
            "ms img=" + whole(timings.upload_kb) + "KB " + std::to_string(image.width) + "x" + std::to_string(image.height) +
            tokens + " model=" + whole(timings.model_ms) + "ms" +
            (result.ttft ? " ttft=" + whole(*result.ttft * 1000) + "ms" : "") +
            (result.tpot ? " tpot=" + whole(*result.tpot * 1000) + "ms" : "") +
            (stuck ? " stuck=" + std::to_string(stuck) : ""));
        say(tag + " model: " + (result.prediction ? *result.prediction : "None"));
        for (const auto& r : parsed) {
            if (!r.start_coords) continue;
            say(tag + " coord: shot=" + std::to_string(shot.width) + "x" + std::to_string(shot.height) +
                " sent=" + std::to_string(image.width) + "x" + std::to_string(image.height) +
                " scale=" + utils::format_fixed(shot.scale_factor, 2) + " raw=" + quoted_form(r.raw) + " -> click=(" +
                std::to_string(r.start_coords->x) + ", " + std::to_string(r.start_coords->y) + ")");
        }

        // Executability.
        const bool executable = std::any_of(parsed.begin(), parsed.end(), _is_executable);
        const bool is_noop = parsed.empty() || !executable;
        noop = is_noop ? noop + 1 : 0;
        const bool noop_abort = is_noop && noop >= kNoopLimit;

        // Execution.
        std::string ended;  // "end", "call_user" or "error" when the walk ends the run
        std::optional<std::string> exec_error;
        std::string last_type;
        if (!is_noop && !stuck_abort) {
            t0 = Clock::now();
            for (size_t i = 0; i < parsed.size(); ++i) {
                const GuiAction& rec = parsed[i];
                if (rec.action_type == "finished") {
                    ended = StatusEnum::END;
                    break;
                }
                if (rec.action_type == "call_user") {
                    ended = StatusEnum::CALL_USER;
                    break;
                }
                // A record without its target (or text, or key) is never acted on.
                if (_is_executable(rec)) {
                    try {
                        op->execute(rec);
                    } catch (const std::exception& e) {
                        say(std::string("[agent] execute error: ") + e.what());
                        exec_error = error_text(e);
                        ended = StatusEnum::ERROR;
                        break;
                    }
                    last_type = rec.action_type;
                }
                if (i + 1 < parsed.size()) pause(_MULTI_ACTION_GAP_MS / 1000.0);
            }
            timings.execute_ms = ms_since(t0);
        }

        if (options.on_step) {
            StepReport report;
            report.loop = step;
            report.prediction = result.prediction;
            report.parsed = parsed;
            report.timings = timings;
            report.usage = result.usage;
            report.image_bytes = image.bytes;
            report.image_mime = image.mime;
            report.image_size = {image.width, image.height};
            report.screen_size = {shot.width, shot.height};
            report.scale_factor = shot.scale_factor;
            report.finish_reason = result.finish_reason;
            report.response_id = result.response_id;
            report.thinking_blocks = result.thinking_blocks;
            report.model_kwargs = result.request_kwargs_snapshot;
            report.stuck_cnt = stuck;
            report.noop_cnt = noop;
            report.is_noop = is_noop;
            report.nudge_text = delivered_nudge;
            report.image_indices_in_context = indices;
            report.executed = !is_noop && !stuck_abort && !exec_error;
            report.execution_exception = exec_error;
            options.on_step(report);
        }

        const auto noop_line = [&] {
            say(std::string("[agent] ") + (parsed.empty() ? "no action parsed" : "action has no target") + " (noop " +
                std::to_string(noop) + "/3). raw: " +
                quoted_form(utils::cut_code_points(result.prediction.value_or(""), 120)));
        };
        if (stuck_abort) {
            _append_error("stuck");
            return finish(StatusEnum::STUCK);
        }
        if (noop_abort) {
            noop_line();
            _append_error("no_action");
            return finish(StatusEnum::NO_ACTION);
        }
        if (!ended.empty()) return finish(ended);
        if (is_noop) {
            noop_line();
            ++step;
            continue;
        }
        int wait = post_action_wait_ms(last_type);
        if (options.loop_interval_ms > 0) wait = std::max(wait, options.loop_interval_ms);
        pause(wait / 1000.0);
        ++step;
    }
}

}  // namespace zephra::agents::uitars
