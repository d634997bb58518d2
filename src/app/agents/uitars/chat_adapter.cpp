// The chat adapter: one GUI-agent run per chat turn on a worker thread of
// its own, its steps shown as "desk_control" tool calls.

#include "app/agents/history_keeper.h"
#include "app/agents/image_refs.h"
#include "app/agents/model_ids.h"
#include "app/agents/uitars/agent.h"
#include "app/agents/uitars/operators/pointer_driver.h"
#include "app/agents/uitars/py_literal.h"
#include "app/agents/uitars/model_input.h"
#include "app/utils/text.h"

#include <QByteArray>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

namespace zephra::agents::uitars {

namespace {

std::mutex g_operator_maker_mutex;
OperatorMaker g_operator_maker;

std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

std::string env_trimmed(const char* name) { return utils::trim(env(name).value_or("")); }

// A whole decimal number with optional sign and white space around it.
std::optional<long long> whole_number(const std::string& text) {
    const std::string t = utils::trim(text);
    size_t i = 0;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (i == t.size() || t.find_first_not_of("0123456789", i) != std::string::npos) return std::nullopt;
    try {
        return std::stoll(t);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<double> env_number(const char* name) {
    const std::string t = env_trimmed(name);
    if (t.empty()) return std::nullopt;
    auto v = parse_number_text(t);
    if (!v) throw std::invalid_argument(std::string("could not convert string to float: ") + quoted_form(t));
    return v;
}

std::optional<int> env_whole(const char* name) {
    const std::string t = env_trimmed(name);
    if (t.empty()) return std::nullopt;
    auto v = whole_number(t);
    if (!v) throw std::invalid_argument("invalid literal for int() with base 10: " + quoted_form(t));
    return static_cast<int>(*v);
}

std::string failure_text(const std::exception& e) {
    const bool value = dynamic_cast<const std::invalid_argument*>(&e) || dynamic_cast<const std::domain_error*>(&e);
    return std::string(value ? "ValueError" : "RuntimeError") + ": " + e.what();
}

// What the worker thread and the stream share; owned by both, since the
// worker may outlive a stream that stopped waiting for it.
struct Turn {
    struct Message {
        enum Kind { Step, Done, Error } kind;
        std::shared_ptr<const StepReport> step;
        RunResult done;
        std::string error;
    };
    std::mutex m;
    std::condition_variable cv;
    std::deque<Message> queue;
    bool worker_ended = false;
    std::atomic<bool> stop_requested{false};
    std::shared_ptr<GUIAgent> gui;  // under m

    void post(Message msg) {
        {
            std::lock_guard lock(m);
            queue.push_back(std::move(msg));
        }
        cv.notify_all();
    }
    void request_stop() {
        stop_requested.store(true);
        std::shared_ptr<GUIAgent> g;
        {
            std::lock_guard lock(m);
            g = gui;
        }
        if (g) g->stop();
    }
};

}  // namespace

std::shared_ptr<Operator> make_operator(bool show_marker) {
    OperatorMaker maker;
    {
        std::lock_guard lock(g_operator_maker_mutex);
        maker = g_operator_maker;
    }
    if (maker) return maker(show_marker);
    return std::make_shared<PointerDriverOperator>(show_marker);
}

void set_operator_maker_for_tests(OperatorMaker maker) {
    std::lock_guard lock(g_operator_maker_mutex);
    g_operator_maker = std::move(maker);
}

bool UITarsAgent::_truthy(const std::optional<std::string>& v) {
    if (!v) return false;
    const std::string t = QString::fromStdString(utils::trim(*v)).toLower().toStdString();
    return t == "1" || t == "true" || t == "yes" || t == "on" || t == "y" || t == "t";
}

bool UITarsAgent::_inline_screenshots() {
    const auto v = env("UITARS_INLINE_IMAGES");
    if (v && !utils::trim(*v).empty()) return _truthy(v);
    return UITARS_INLINE_IMAGES;
}

std::string UITarsAgent::_upload_image(const std::string& image_bytes, const std::string&) {
    return upload_image_bytes(image_bytes, "uitars_screenshot.webp");
}

UITarsAgent::UITarsAgent(const std::optional<std::string>& model_name_arg) {
    const std::string from_env = env_trimmed("UITARS_AGENT_MODEL");
    const std::string from_arg = utils::trim(model_name_arg.value_or(""));
    model_name = !from_env.empty() ? from_env : !from_arg.empty() ? from_arg : std::string(UITARS_4090_MODEL);
    const std::string fam = env_trimmed("UITARS_AGENT_FAMILY");
    family = fam.empty() ? std::string(ModelFamily::UI_TARS_V1_5) : fam;
    if (const auto steps = env("UITARS_MAX_STEPS")) {
        auto v = whole_number(*steps);
        if (!v) throw std::invalid_argument("invalid literal for int() with base 10: " + quoted_form(*steps));
        max_steps = static_cast<int>(*v);
    }
    if (!_truthy(env("UITARS_NO_DOWNSCALE")) && DOWNSCALE_WIDTH && DOWNSCALE_HEIGHT && *DOWNSCALE_WIDTH &&
        *DOWNSCALE_HEIGHT)
        downscale_box = std::make_pair(*DOWNSCALE_WIDTH, *DOWNSCALE_HEIGHT);
    history_keeper = std::make_shared<HistoryKeeper>();
}

std::shared_ptr<GUIAgentModel> UITarsAgent::_build_model() const {
    GUIAgentModelOptions o;
    o.model_name = model_name;
    o.family = family;
    o.temperature = env_number("UITARS_TEMPERATURE");
    o.top_p = env_number("UITARS_TOP_P");
    o.max_tokens = env_whole("UITARS_MAX_TOKENS");
    if (!_inline_screenshots()) o.image_uploader = &UITarsAgent::_upload_image;
    return std::make_shared<GUIAgentModel>(std::move(o));
}

void UITarsAgent::stream_chat(const Json& messages, const EventSink& on_event, const StopCheck& should_stop,
                              std::shared_ptr<HistoryKeeper> keeper, const std::optional<Json>& new_user_message) {
    const bool keeper_given = keeper != nullptr;
    if (keeper) history_keeper = keeper;
    const std::string instruction = _instruction_from(messages, new_user_message);
    if (instruction.empty()) {
        on_event(StreamEvent(StreamEvent::ERROR, "\u6ca1\u6709\u53ef\u6267\u884c\u7684\u4efb\u52a1\u6587\u672c\u3002"));
        return;
    }
    if (keeper_given && (history_keeper->count() == 0 || new_user_message)) history_keeper->add_user_message(instruction);

    auto turn = std::make_shared<Turn>();
    const bool show = _truthy(env("UITARS_SHOW_MARKER"));
    const int steps = max_steps;
    const auto box = downscale_box;
    // The worker owns copies of everything it needs: it may outlive this agent.
    std::shared_ptr<GUIAgentModel> model;
    std::string build_error;
    try {
        model = _build_model();
    } catch (const std::exception& e) {
        build_error = failure_text(e);
    }
    std::thread worker([turn, show, steps, box, model, build_error, instruction] {
        try {
            if (!build_error.empty()) throw std::runtime_error(build_error);
            auto op = make_operator(show);
            GUIAgent::Options options;
            options.max_loop_count = steps;
            options.downscale_box = box;
            // Weak: the turn holds the agent, which holds this callback.
            options.on_step = [weak = std::weak_ptr<Turn>(turn)](const StepReport& r) {
                if (auto t = weak.lock()) t->post({Turn::Message::Step, std::make_shared<StepReport>(r), {}, {}});
            };
            auto gui = std::make_shared<GUIAgent>(model, op, options);
            {
                std::lock_guard lock(turn->m);
                turn->gui = gui;
            }
            if (turn->stop_requested.load()) {
                turn->post({Turn::Message::Done, nullptr, RunResult{std::string(StatusEnum::USER_STOP), Json::array()}, {}});
            } else {
                RunResult res = gui->run(instruction);
                turn->post({Turn::Message::Done, nullptr, std::move(res), {}});
            }
        } catch (const std::runtime_error& e) {
            const std::string text = e.what();
            // A failure while building the model keeps its own kind name.
            turn->post({Turn::Message::Error, nullptr, {}, text.find(": ") != std::string::npos && !build_error.empty()
                                                                ? text
                                                                : failure_text(e)});
        } catch (const std::exception& e) {
            turn->post({Turn::Message::Error, nullptr, {}, failure_text(e)});
        }
        std::lock_guard lock(turn->m);
        turn->gui.reset();
        turn->worker_ended = true;
        turn->cv.notify_all();
    });
    worker.detach();

    // However the stream ends: ask the worker to stop and give it a moment.
    struct Cleanup {
        std::shared_ptr<Turn> turn;
        std::chrono::milliseconds wait;
        ~Cleanup() {
            turn->request_stop();
            std::unique_lock lock(turn->m);
            turn->cv.wait_for(lock, wait, [&] { return turn->worker_ended; });
        }
    } cleanup{turn, cleanup_wait};

    bool dc_active = false, cancelled = false;
    std::optional<std::string> terminal_content;
    std::optional<std::chrono::steady_clock::time_point> cancelled_at;
    for (;;) {
        if (should_stop && should_stop() && !cancelled) {
            turn->request_stop();
            cancelled = true;
            cancelled_at = std::chrono::steady_clock::now();
        }
        // A stopped stream waits for the worker no longer than the clean-up would.
        if (cancelled_at && std::chrono::steady_clock::now() - *cancelled_at > cleanup_wait) {
            cleanup.wait = std::chrono::milliseconds(0);
            return;
        }
        std::optional<Turn::Message> msg;
        {
            std::unique_lock lock(turn->m);
            turn->cv.wait_for(lock, std::chrono::milliseconds(200), [&] { return !turn->queue.empty(); });
            if (!turn->queue.empty()) {
                msg = std::move(turn->queue.front());
                turn->queue.pop_front();
            }
        }
        if (!msg) continue;

        if (msg->kind == Turn::Message::Step) {
            const StepReport& step = *msg->step;
            const std::string description = _describe_parsed(step.parsed);
            const std::string call_id = "uitars_step_" + std::to_string(step.loop);
            for (const GuiAction& r : step.parsed) {
                if (r.action_type != "finished" && r.action_type != "call_user") continue;
                const std::string c = r.action_inputs.is_object() && r.action_inputs.contains("content") &&
                                              !r.action_inputs["content"].is_null()
                                          ? text_of(r.action_inputs["content"])
                                          : "";
                if (!c.empty()) terminal_content = c;
            }
            const bool real = std::any_of(step.parsed.begin(), step.parsed.end(),
                                          [](const GuiAction& r) { return is_real_action(r.action_type); });
            if (!dc_active && real && !step.is_noop && step.executed) {
                dc_active = true;
                on_event(StreamEvent(StreamEvent::DESK_CONTROL_ACTIVE));
            }
            Json input = Json::object();
            input["step"] = step.loop;
            input["thought"] = _thought_of(step.parsed);
            input["action"] = description;
            on_event(StreamEvent(StreamEvent::TOOL_USE_START, Json{{"name", "desk_control"}, {"id", call_id}}));
            on_event(StreamEvent(StreamEvent::TOOL_USE_DONE,
                                 Json{{"id", call_id}, {"name", "desk_control"}, {"input_json", utils::dump_text(input)}}));
            on_event(StreamEvent(StreamEvent::TOOL_RESULT, Json{{"id", call_id},
                                                                {"name", "desk_control"},
                                                                {"result", step_result_text(step, description)}}));
            continue;
        }
        if (msg->kind == Turn::Message::Error) {
            if (dc_active) on_event(StreamEvent(StreamEvent::DESK_CONTROL_INACTIVE));
            on_event(StreamEvent(StreamEvent::ERROR, msg->error));
            return;
        }
        // Done.
        if (dc_active) on_event(StreamEvent(StreamEvent::DESK_CONTROL_INACTIVE));
        const RunResult& res = msg->done;
        last_status = res.status;
        const std::shared_ptr<GUIAgentModel>& gui_model = model;
        // The hosted URL of the last screenshot the model saw.
        const Json& turns = !res.conversations.empty() ? res.conversations : Json::array();
        for (auto it = turns.rbegin(); it != turns.rend(); ++it) {
            if (!it->is_object() || it->value("from", "") != "human" || it->value("value", "") != "<image>") continue;
            std::string url = it->value("_uploaded_url", "");
            const std::string b64 = it->value("image_b64", "");
            if (url.empty() && !b64.empty() && gui_model && gui_model->image_uploader) {
                try {
                    url = gui_model->image_uploader(QByteArray::fromBase64(QByteArray::fromStdString(b64)).toStdString(),
                                                     it->value("image_mime", "image/jpeg"));
                } catch (const std::exception&) {
                    url.clear();
                }
            }
            if (!url.empty()) last_screenshot_url = url;
            break;
        }
        if (cancelled || res.status == StatusEnum::USER_STOP) return;
        const std::string summary = _summary_for(res.status, terminal_content);
        if (keeper_given) history_keeper->add_assistant_message(summary);
        on_event(StreamEvent(StreamEvent::FINAL, summary));
        return;
    }
}

}  // namespace zephra::agents::uitars
