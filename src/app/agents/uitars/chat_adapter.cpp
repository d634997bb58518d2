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

// What the worker needs, its own copies: it may outlive the agent.
struct WorkerSetup {
    bool show_marker = false;
    int max_steps = 0;
    std::optional<std::pair<int, int>> downscale_box;
    std::shared_ptr<GUIAgentModel> model;
    std::string build_error;  // why the model could not be built, when it could not
    std::string instruction;
};

// The GUI agent run of one turn, its steps posted as they complete.
RunResult run_gui_agent(const std::shared_ptr<Turn>& turn, const WorkerSetup& setup) {
    if (!setup.build_error.empty()) throw std::runtime_error(setup.build_error);
    auto op = make_operator(setup.show_marker);
    GUIAgent::Options options;
    options.max_loop_count = setup.max_steps;
    options.downscale_box = setup.downscale_box;
    // Weak: the turn holds the agent, which holds this callback.
    options.on_step = [weak = std::weak_ptr<Turn>(turn)](const StepReport& r) {
        if (auto t = weak.lock()) t->post({Turn::Message::Step, std::make_shared<StepReport>(r), {}, {}});
    };
    auto gui = std::make_shared<GUIAgent>(setup.model, op, options);
    {
        std::lock_guard lock(turn->m);
        turn->gui = gui;
    }
    if (turn->stop_requested.load()) return RunResult{std::string(StatusEnum::USER_STOP), Json::array()};
    return gui->run(setup.instruction);
}

// The worker thread's body: the run, its end or failure posted, and the
// end of the worker marked.
void run_worker(const std::shared_ptr<Turn>& turn, const WorkerSetup& setup) {
    try {
        turn->post({Turn::Message::Done, nullptr, run_gui_agent(turn, setup), {}});
    } catch (const std::runtime_error& e) {
        const std::string text = e.what();
        // A failure while building the model keeps its own kind name.
        turn->post({Turn::Message::Error, nullptr, {},
                    text.find(": ") != std::string::npos && !setup.build_error.empty() ? text : failure_text(e)});
    } catch (const std::exception& e) {
        turn->post({Turn::Message::Error, nullptr, {}, failure_text(e)});
    }
    std::lock_guard lock(turn->m);
    turn->gui.reset();
    turn->worker_ended = true;
    turn->cv.notify_all();
}

// However the stream ends: ask the worker to stop and give it a moment.
struct WorkerWait {
    std::shared_ptr<Turn> turn;
    std::chrono::milliseconds wait;
    ~WorkerWait() {
        turn->request_stop();
        std::unique_lock lock(turn->m);
        turn->cv.wait_for(lock, wait, [&] { return turn->worker_ended; });
    }
};

// The next message of the worker, waiting up to 200 ms for one.
std::optional<Turn::Message> next_message(Turn& turn) {
    std::unique_lock lock(turn.m);
    turn.cv.wait_for(lock, std::chrono::milliseconds(200), [&] { return !turn.queue.empty(); });
    if (turn.queue.empty()) return std::nullopt;
    std::optional<Turn::Message> msg = std::move(turn.queue.front());
    turn.queue.pop_front();
    return msg;
}

// What the stream tracks across the worker's messages.
struct StreamState {
    bool dc_active = false;
    bool cancelled = false;
    std::optional<std::string> terminal_content;
    std::optional<std::chrono::steady_clock::time_point> cancelled_at;
};

// One step shown as a "desk_control" tool call (start, done, result); the
// desktop-control indicator comes on with the first real action carried out.
void show_step(const StepReport& step, StreamState& st, const EventSink& on_event) {
    const std::string description = _describe_parsed(step.parsed);
    const std::string call_id = "uitars_step_" + std::to_string(step.loop);
    for (const GuiAction& r : step.parsed) {
        if (r.action_type != "finished" && r.action_type != "call_user") continue;
        const std::string c =
            r.action_inputs.is_object() && r.action_inputs.contains("content") && !r.action_inputs["content"].is_null()
                ? text_of(r.action_inputs["content"])
                : "";
        if (!c.empty()) st.terminal_content = c;
    }
    const bool real = std::any_of(step.parsed.begin(), step.parsed.end(),
                                  [](const GuiAction& r) { return is_real_action(r.action_type); });
    if (!st.dc_active && real && !step.is_noop && step.executed) {
        st.dc_active = true;
        on_event(StreamEvent(StreamEvent::DESK_CONTROL_ACTIVE));
    }
    Json input = Json::object();
    input["step"] = step.loop;
    input["thought"] = _thought_of(step.parsed);
    input["action"] = description;
    on_event(StreamEvent(StreamEvent::TOOL_USE_START, Json{{"name", "desk_control"}, {"id", call_id}}));
    on_event(StreamEvent(StreamEvent::TOOL_USE_DONE,
                         Json{{"id", call_id}, {"name", "desk_control"}, {"input_json", utils::dump_text(input)}}));
    on_event(StreamEvent(StreamEvent::TOOL_RESULT,
                         Json{{"id", call_id}, {"name", "desk_control"}, {"result", step_result_text(step, description)}}));
}

// The hosted URL of the last screenshot the model saw (uploaded now when it
// went inline); none when there is none or the upload failed.
std::optional<std::string> last_screenshot_url_of(const RunResult& res, const std::shared_ptr<GUIAgentModel>& gui_model) {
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
        if (!url.empty()) return url;
        return std::nullopt;
    }
    return std::nullopt;
}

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
    std::string instruction = _instruction_from(messages, new_user_message);
    if (instruction.empty()) {
        on_event(StreamEvent(StreamEvent::ERROR, "\u6ca1\u6709\u53ef\u6267\u884c\u7684\u4efb\u52a1\u6587\u672c\u3002"));
        return;
    }
    if (keeper_given && (history_keeper->count() == 0 || new_user_message)) history_keeper->add_user_message(instruction);

    auto turn = std::make_shared<Turn>();
    WorkerSetup setup;
    setup.show_marker = _truthy(env("UITARS_SHOW_MARKER"));
    setup.max_steps = max_steps;
    setup.downscale_box = downscale_box;
    try {
        setup.model = _build_model();
    } catch (const std::exception& e) {
        setup.build_error = failure_text(e);
    }
    setup.instruction = std::move(instruction);
    const std::shared_ptr<GUIAgentModel> model = setup.model;
    std::thread([turn, setup = std::move(setup)] { run_worker(turn, setup); }).detach();
    WorkerWait cleanup{turn, cleanup_wait};

    StreamState st;
    for (;;) {
        if (should_stop && should_stop() && !st.cancelled) {
            turn->request_stop();
            st.cancelled = true;
            st.cancelled_at = std::chrono::steady_clock::now();
        }
        // A stopped stream waits for the worker no longer than the clean-up would.
        if (st.cancelled_at && std::chrono::steady_clock::now() - *st.cancelled_at > cleanup_wait) {
            cleanup.wait = std::chrono::milliseconds(0);
            return;
        }
        std::optional<Turn::Message> msg = next_message(*turn);
        if (!msg) continue;
        if (msg->kind == Turn::Message::Step) {
            show_step(*msg->step, st, on_event);
            continue;
        }
        if (st.dc_active) on_event(StreamEvent(StreamEvent::DESK_CONTROL_INACTIVE));
        if (msg->kind == Turn::Message::Error) {
            on_event(StreamEvent(StreamEvent::ERROR, msg->error));
            return;
        }
        // Done.
        const RunResult& res = msg->done;
        last_status = res.status;
        if (auto url = last_screenshot_url_of(res, model)) last_screenshot_url = std::move(*url);
        if (st.cancelled || res.status == StatusEnum::USER_STOP) return;
        const std::string summary = _summary_for(res.status, st.terminal_content);
        if (keeper_given) history_keeper->add_assistant_message(summary);
        on_event(StreamEvent(StreamEvent::FINAL, summary));
        return;
    }
}

}  // namespace zephra::agents::uitars
