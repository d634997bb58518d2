// The turn loop of the agent: the first model call, one step after another
// (tool calls run, their outputs written, the model called again), the
// retry of an empty reply, the completion check before a final answer, and
// the end at the step limit.

#include "app/agents/agent_base.h"
#include "app/agents/agent_base_p.h"

#include "app/agents/finish_judge.h"
#include "app/agents/history_keeper.h"
#include "app/agents/model_ids.h"
#include "app/diag/span_clock.h"
#include "app/tools/base.h"
#include "app/utils/json_fields.h"

#include <atomic>
#include <cstdlib>
#include <cxxabi.h>
#include <typeinfo>

namespace zephra::agents {

using namespace agent_detail;

namespace {

using providers::ComputerCall;
using providers::ToolCall;

constexpr const char* kRetryContinuation =
    "Continue the task using GUI actions now. Return computer_call actions instead of conversational text.";
constexpr const char* kRetryRebuild = "Continue the task using GUI actions now. Use the computer tool to perform actions.";

std::atomic<int> g_finish_judge_override{-1};

bool finish_judge_on() {
    const int o = g_finish_judge_override.load();
    return o < 0 ? ENABLE_FINISH_JUDGE : o != 0;
}

// Python-like truth of a verdict flag, `fallback` when absent.
bool flag_of(const Json& verdict, const char* key, bool fallback) {
    const Json* v = utils::find_member(verdict, key);
    return v ? tools::is_truthy(*v) : fallback;
}

std::string class_name_of(const Provider& p) {
    const char* mangled = typeid(p).name();
    int status = 0;
    char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    std::string name = (status == 0 && demangled) ? demangled : mangled;
    std::free(demangled);
    const auto pos = name.rfind("::");
    return pos == std::string::npos ? name : name.substr(pos + 2);
}

std::string type_name_of(const std::exception& e) {
    int status = 0;
    char* demangled = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
    std::string name = (status == 0 && demangled) ? demangled : typeid(e).name();
    std::free(demangled);
    return "  raised as " + name;
}

}  // namespace

void set_finish_judge_switch_for_tests(std::optional<bool> on) {
    g_finish_judge_override.store(on ? (*on ? 1 : 0) : -1);
}

Json AgentBase::_run_completion_check() {
    const TranscriptText t = history_keeper->get_uncompressed_text(std::nullopt, std::nullopt, 500, 20);
    FinishJudge judge(*provider, model);
    return judge.check(t.text, t.screenshot_urls);
}

// --- the loop ---------------------------------------------------------------------------

ProviderResponse AgentBase::call_model(Turn& turn, Json input, std::optional<std::string> previous_response_id) {
    providers::StreamRequest req;
    req.model = model;
    req.tools = turn.tools;
    req.system_prompt = turn.system_prompt;
    req.input_msgs = std::move(input);
    req.enable_thinking = enable_thinking;
    req.previous_response_id = std::move(previous_response_id);
    const EventSink forward = [&turn](const StreamEvent& e) {
        if (turn.sink) turn.sink(e);
    };
    try {
        return provider->stream_response(std::move(req), forward, turn.should_stop ? StopCheck([&turn] {
            return turn.stop();
        }) : StopCheck());
    } catch (const providers::ProviderStopped&) {
        throw TurnAbandoned();
    }
}

namespace {

// The usage line and the "api_response" agent-log entry of a model reply.
void log_response(const AgentBase& agent, const ProviderResponse& resp, NamedValues head) {
    agent._print_usage(resp.usage);
    head.emplace_back("text_len", n_chars(resp.text));
    head.emplace_back("tool_calls", static_cast<long long>(resp.tool_calls.size()));
    head.emplace_back("computer_calls", static_cast<long long>(resp.computer_calls.size()));
    head.emplace_back("input", resp.usage.input_tokens);
    head.emplace_back("cached", resp.usage.cached_tokens);
    head.emplace_back("output", resp.usage.output_tokens);
    alog("api_response", head);
}

// The completion checker's verdict on the console.
void print_verdict(const Json& verdict, bool completed, bool needs_user, const std::string& feedback) {
    std::string rule;
    for (int i = 0; i < 30; ++i) rule += "\xE2\x94\x81";
    console("\x1b[33m[Checker] " + rule + "\n  task:       " + text_of(verdict, "user_task") +
            "\n  actions:    " + text_of(verdict, "actions_taken") + "\n  completed:  " +
            (completed ? "True" : "False") + "\n  needs_user: " + (needs_user ? "True" : "False") +
            "\n  feedback:   " + feedback + "\n  " + rule + "\x1b[0m");
}

}  // namespace

void AgentBase::_run_turn(const StopCheck& should_stop, const EventSink& on_event) {
    Turn turn{should_stop, on_event, Json::array(), {}, {}, 0, {}};
    try {
        if (!begin_turn(turn)) return;
        for (int step = 1; step <= MAX_COMPUTER_STEPS; ++step) {
            if (!run_step(turn, step)) return;
        }
        end_at_max_steps(turn);
    } catch (const TurnAbandoned&) {
        // The turn ends silently where it stood.
    }
}

bool AgentBase::begin_turn(Turn& turn) {
    span_clock().log("turn_run_start");
    Json schemas = Json::array();
    for (auto& s : get_tools()) schemas.push_back(std::move(s));
    turn.tools = provider->format_tools(schemas, use_computer());
    span_clock().log("tools_built", {{"tool_count", static_cast<long long>(turn.tools.size())}});

    history_keeper->close_dangling_tool_calls();
    HistoryItems first_items = history_keeper->get_model_input();
    const auto msg_count = static_cast<long long>(first_items.size());
    span_clock().log("input_built", {{"msg_count", msg_count}});

    span_clock().log("system_prompt_loading");
    turn.system_prompt = _resolved_system_prompt();
    span_clock().log("system_prompt_loaded", {{"chars", n_chars(turn.system_prompt)}});

    alog("turn_start", {{"model", model},
                        {"provider", class_name_of(*provider)},
                        {"msg_count", msg_count},
                        {"tool_count", static_cast<long long>(turn.tools.size())}});
    // Lists user text, file contents and images: developer or dev mode only
    // (the store's listing is silent otherwise).
    if (DEBUG_API_INPUT) history_keeper->debug_print(&first_items, "APICall");

    alog("api_call", {{"call", "initial"}, {"msg_count", msg_count}});
    try {
        turn.resp = call_model(turn, items_to_json(first_items));
    } catch (const TurnAbandoned&) {
        throw;
    } catch (const std::exception& e) {
        alog("api_error", {{"call", "initial"}, {"error", e.what()}}, "ERROR");
        turn.send(StreamEvent(StreamEvent::ERROR, e.what()));
        return false;
    }
    first_items.clear();
    log_response(*this, turn.resp, {{"call", "initial"}});
    return true;
}

bool AgentBase::run_step(Turn& turn, int step) {
    if (turn.stop()) {
        alog("cancelled", {{"step", step}, {"where", "step_start"}});
        return false;
    }
    const std::string text = turn.resp.text;
    const ComputerCall* computer =
        use_computer() && !turn.resp.computer_calls.empty() ? &turn.resp.computer_calls.front() : nullptr;
    const std::vector<ToolCall> calls = turn.resp.tool_calls;
    alog("step", {{"step", step},
                  {"has_computer", computer != nullptr},
                  {"func_calls", static_cast<long long>(calls.size())},
                  {"text_len", n_chars(text)},
                  {"no_tool_retries", turn.no_tool_retries}});

    track_desk_control(turn, computer, calls);
    if (!computer && calls.empty()) return answer_without_calls(turn, step, text);

    turn.no_tool_retries = 0;
    turn.pending.clear();
    history_keeper->add_response_output(turn.resp.raw_output);

    if (computer && !run_computer_call(turn, *computer, step)) return false;
    for (const auto& call : calls) run_function_call(turn, call, step);

    const std::vector<Json> outputs = _append_tool_outputs_in_order(turn.resp.raw_output, turn.pending);

    if (turn.stop()) {
        alog("cancelled", {{"step", step}, {"where", "before_continue"}});
        return false;
    }
    return call_model_after_step(turn, step, outputs);
}

void AgentBase::track_desk_control(Turn& turn, const ComputerCall* computer, const std::vector<ToolCall>& calls) {
    bool calls_errand = false;
    for (const auto& c : calls) calls_errand = calls_errand || c.name == "screen_errand";
    if (computer || calls_errand) {
        turn.steps_without_desk = 0;
        bool acts = calls_errand;
        if (computer)
            for (const auto& a : computer->actions) acts = acts || a.type() != "screenshot";
        if (!turn.desk_active && acts) {
            turn.desk_active = true;
            turn.send(StreamEvent(StreamEvent::DESK_CONTROL_ACTIVE));
        }
    } else {
        ++turn.steps_without_desk;
        if (turn.desk_active && (calls.empty() || turn.steps_without_desk >= 3)) {
            turn.desk_active = false;
            turn.steps_without_desk = 0;
            turn.send(StreamEvent(StreamEvent::DESK_CONTROL_INACTIVE));
        }
    }
}

bool AgentBase::answer_without_calls(Turn& turn, int step, const std::string& text) {
    if (text.empty() && turn.no_tool_retries < 2 && use_computer()) return retry_empty_reply(turn, step);

    bool written = false;
    if (finish_judge_on() && use_computer() && step > 1 && turn.no_tool_retries < 2) {
        if (check_completion(turn, step, text, written)) return true;
    }

    alog("turn_finish",
         {{"step", step}, {"text_len", n_chars(text)}, {"items", static_cast<long long>(history_keeper->count())}});
    if (!written) history_keeper->add_response_output(turn.resp.raw_output);
    turn.send(StreamEvent(StreamEvent::FINAL, text));
    return false;
}

bool AgentBase::retry_empty_reply(Turn& turn, int step) {
    alog("empty_retry", {{"step", step}, {"retry", turn.no_tool_retries}});
    ++turn.no_tool_retries;
    try {
        if (provider->supports_continuation()) {
            Json input = Json::array({Json{{"role", "user"}, {"content", kRetryContinuation}}});
            turn.resp = call_model(turn, std::move(input), turn.resp.id);
        } else {
            history_keeper->add_response_output(turn.resp.raw_output);
            history_keeper->add_user_message(kRetryRebuild);
            turn.resp = call_model(turn, _build_input());
        }
    } catch (const TurnAbandoned&) {
        throw;
    } catch (const std::exception& e) {
        turn.send(StreamEvent(StreamEvent::ERROR, e.what()));
        return false;
    }
    _print_usage(turn.resp.usage);
    return true;
}

bool AgentBase::check_completion(Turn& turn, int step, const std::string& text, bool& written) {
    ++turn.no_tool_retries;
    alog("checker_start", {{"step", step}, {"text_preview", cut(text, 100)}});
    console("\x1b[33m[Checker] Model wants to finish \xE2\x80\x94 verifying completion\x1b[0m");
    try {
        history_keeper->add_response_output(turn.resp.raw_output);
        written = true;
        const Json verdict = _run_completion_check();
        const bool completed = flag_of(verdict, "completed", true);
        const bool needs_user = flag_of(verdict, "needs_user", false);
        const std::string feedback = text_of(verdict, "feedback");
        print_verdict(verdict, completed, needs_user, feedback);
        alog("checker_result", {{"completed", completed}, {"needs_user", needs_user}, {"feedback", cut(feedback, 200)}});
        if (!completed && !needs_user && !feedback.empty()) {
            turn.send(StreamEvent(StreamEvent::TOOL_RESULT, Json{{"id", "completion_check"},
                                                                 {"name", "completion_check"},
                                                                 {"result", "[未完成] " + feedback}}));
            history_keeper->add_user_message("经检查，任务尚未完成。\n\n未完成的部分：" + feedback +
                                             "\n\n请继续执行，直到任务真正完成。");
            turn.resp = call_model(turn, _build_input());
            _print_usage(turn.resp.usage);
            return true;
        }
        if (needs_user) console("\x1b[33m[Checker] Allowing finish: blocked on user action\x1b[0m");
    } catch (const TurnAbandoned&) {
        throw;
    } catch (const std::exception& e) {
        alog("checker_error", {{"error", e.what()}}, "ERROR");
        console(std::string("\x1b[31m[Checker] Error: ") + e.what() + "\x1b[0m\n" + type_name_of(e));
    }
    return false;
}

bool AgentBase::call_model_after_step(Turn& turn, int step, const std::vector<Json>& outputs) {
    try {
        if (history_keeper->needs_image_pruning()) {
            const int shots = history_keeper->count_screenshots();
            alog("pruning", {{"step", step}, {"screenshots", shots}, {"keep_last", IMAGE_KEEP_LAST}});
            console("\x1b[33m[Prune] Screenshot count " + std::to_string(shots) +
                    " > threshold, breaking chain, keeping last " + std::to_string(IMAGE_KEEP_LAST) + "\x1b[0m");
            HistoryItems pruned = history_keeper->build_pruned_input();
            if (DEBUG_API_INPUT) history_keeper->debug_print(&pruned, "Pruned");
            alog("api_call", {{"call", "pruned"}, {"step", step}, {"msg_count", static_cast<long long>(pruned.size())}});
            turn.resp = call_model(turn, items_to_json(pruned));
        } else if (provider->supports_continuation()) {
            alog("api_call", {{"call", "continuation"},
                              {"step", step},
                              {"results", static_cast<long long>(outputs.size())},
                              {"prev_id", cut(turn.resp.id, 16)}});
            Json input = Json::array();
            for (const auto& o : outputs) input.push_back(o);
            turn.resp = call_model(turn, std::move(input), turn.resp.id);
        } else {
            Json input = _build_input();
            alog("api_call", {{"call", "full_rebuild"},
                              {"step", step},
                              {"msg_count", static_cast<long long>(input.size())},
                              {"items", static_cast<long long>(history_keeper->count())}});
            turn.resp = call_model(turn, std::move(input));
        }
        log_response(*this, turn.resp, {{"step", step}});
    } catch (const TurnAbandoned&) {
        throw;
    } catch (const std::exception& e) {
        alog("api_error", {{"step", step}, {"error", e.what()}}, "ERROR");
        turn.send(StreamEvent(StreamEvent::ERROR, e.what()));
        return false;
    }
    return true;
}

void AgentBase::end_at_max_steps(Turn& turn) {
    alog("max_steps_reached",
         {{"steps", MAX_COMPUTER_STEPS}, {"items", static_cast<long long>(history_keeper->count())}}, "WARNING");
    history_keeper->add_response_output(turn.resp.raw_output);
    const std::string final_text =
        turn.resp.text.empty() ? "Reached max steps (" + std::to_string(MAX_COMPUTER_STEPS) + ")." : turn.resp.text;
    turn.send(StreamEvent(StreamEvent::FINAL, final_text));
}

}  // namespace zephra::agents
