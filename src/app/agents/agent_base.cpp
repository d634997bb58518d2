#include "app/agents/agent_base.h"
#include "app/agents/agent_base_p.h"
#include "app/utils/json_parse.h"

#include "app/agents/agent_base_desk.h"
#include "app/agents/clip_ask_runner.h"
#include "app/agents/finish_judge.h"
#include "app/agents/history_keeper.h"
#include "app/agents/image_refs.h"
#include "app/agents/logger.h"
#include "app/agents/model_ids.h"
#include "app/agents/providers/factory.h"
#include "app/diag/span_clock.h"
#include "app/platform/os_facts.h"
#include "app/tools/base.h"
#include "app/utils/json_fields.h"
#include "app/utils/text.h"
#include "app/diag/console.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cxxabi.h>
#include <typeinfo>

namespace zephra::agents {

namespace {

using providers::ComputerCall;
using providers::ToolCall;

constexpr const char* kContinueMessage = "继续执行未完成的任务。";
constexpr const char* kRetryContinuation =
    "Continue the task using GUI actions now. Return computer_call actions instead of conversational text.";
constexpr const char* kRetryRebuild = "Continue the task using GUI actions now. Use the computer tool to perform actions.";

std::atomic<int> g_finish_judge_override{-1};

bool finish_judge_on() {
    const int o = g_finish_judge_override.load();
    return o < 0 ? ENABLE_FINISH_JUDGE : o != 0;
}

void console(const std::string& line) { diag::console_line(line); }

void alog(std::string_view msg, const NamedValues& fields, std::string_view level = "DEBUG") {
    logger::log(msg, level, fields);
}

std::string cut(std::string_view s, std::size_t n) { return utils::cut_code_points(s, n); }

long long n_chars(std::string_view s) { return static_cast<long long>(utils::count_code_points(s)); }

// A display value as text: the string itself, "" for null or absent.
std::string text_of(const Json& obj, const char* key) { return utils::member_text(obj, key); }

double duration_of(const Json& v) {
    if (v.is_number()) return v.get<double>();
    if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
    if (v.is_string()) {
        const std::string s = utils::trim(v.get_ref<const std::string&>());
        if (s.empty()) return 0.0;
        char* end = nullptr;
        const double d = std::strtod(s.c_str(), &end);
        if (end && *end == '\0') return d;
    }
    return 0.0;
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

std::vector<std::string> string_list(const Json& v) {
    std::vector<std::string> out;
    if (!v.is_array()) return out;
    for (const auto& e : v)
        if (e.is_string()) out.push_back(e.get<std::string>());
    return out;
}

}  // namespace

bool stop_requested(const StopCheck& should_stop) noexcept {
    if (!should_stop) return false;
    try {
        return should_stop();
    } catch (...) {
        return false;
    }
}

void set_finish_judge_switch_for_tests(std::optional<bool> on) {
    g_finish_judge_override.store(on ? (*on ? 1 : 0) : -1);
}

// Thrown inside the loop to end the turn silently where it stands.
class AgentBase::TurnAbandoned {};

struct AgentBase::Turn {
    StopCheck should_stop;
    const EventSink& sink;
    Json tools = Json::array();
    std::string system_prompt;
    ProviderResponse resp;
    int no_tool_retries = 0;
    std::map<std::string, Json> pending;
    // Desktop-control mode as last announced, and steps since a desktop call.
    bool desk_active = false;
    int steps_without_desk = 0;

    bool stop() const { return stop_requested(should_stop); }
    // Hands one event on; a stop asked meanwhile ends the turn here.
    void send(StreamEvent ev) {
        if (sink) sink(ev);
        if (stop()) throw TurnAbandoned();
    }
};

// --- construction and hooks -------------------------------------------------------

AgentBase::AgentBase(std::shared_ptr<Provider> p, std::optional<std::string> m)
    : default_model(DEFAULT_MODEL_ID),
      model(m ? normalize_job_runner_model(*m) : get_configured_task_model()),
      history_keeper(std::make_shared<HistoryKeeper>()) {
    provider = p ? std::move(p) : providers::create_provider(model, model);
}

AgentBase::~AgentBase() = default;

std::string AgentBase::on_tool_result(const std::string&, const Json&, std::string result) { return result; }

std::string AgentBase::attachment_context_text(const Json& attachment) {
    if (!attachment.is_object() || text_of(attachment, "type") != "recording") return {};
    std::string rec_id = utils::trim(text_of(attachment, "rec_id"));
    if (rec_id.empty()) {
        std::string path = text_of(attachment, "path");
        while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.pop_back();
        if (auto p = path.rfind('/'); p != std::string::npos) path = path.substr(p + 1);
        if (auto p = path.rfind('\\'); p != std::string::npos) path = path.substr(p + 1);
        if (path.rfind("rec_", 0) == 0) path.erase(0, 4);
        rec_id = path;
    }
    const auto d = attachment.find("duration");
    const double duration = d == attachment.end() ? 0.0 : duration_of(*d);
    return build_recording_attachment_message(rec_id, text_of(attachment, "summary"),
                                              text_of(attachment, "operation_description"), duration);
}

// --- turn set-up ----------------------------------------------------------------------

void AgentBase::stream_chat(const Json& messages, const EventSink& on_event, const StopCheck& should_stop,
                            std::shared_ptr<HistoryKeeper> keeper, const std::optional<Json>& new_user_message) {
    const Json msgs = messages.is_array() ? messages : Json::array();
    if (keeper) {
        history_keeper = std::move(keeper);
        if (history_keeper->count() == 0) {
            _sync_messages(msgs);
        } else if (new_user_message) {
            _add_user_message_from_dict(*new_user_message);
        } else {
            const auto last = history_keeper->last_item_type();
            if (!last || (*last != "user" && *last != "function_call_output" && *last != "computer_call_output"))
                history_keeper->add_user_message(kContinueMessage);
        }
    } else {
        _sync_messages(msgs);
    }
    _run_turn(should_stop, on_event);
}

bool AgentBase::_add_user_message_from_dict(const Json& message) {
    const Json content = message.is_object() && message.contains("content") ? message["content"] : Json("");
    Json attachments = message.is_object() && message.contains("attachments") ? message["attachments"] : Json();
    if (!attachments.is_array()) attachments = Json::array();
    if (!tools::is_truthy(content) && attachments.empty()) return false;

    std::vector<std::string> images;
    for (const auto& a : attachments)
        if (a.is_object() && text_of(a, "type") == "image") {
            const auto u = a.find("url");
            if (u != a.end() && u->is_string() && !u->get_ref<const std::string&>().empty())
                images.push_back(u->get<std::string>());
        }

    std::string text = content.is_string() ? content.get<std::string>() : std::string();
    std::vector<std::string> lines;
    for (const auto& a : attachments) {
        std::string line = attachment_context_text(a);
        if (!line.empty()) lines.push_back(std::move(line));
    }
    if (!lines.empty()) {
        std::string joined;
        for (std::size_t i = 0; i < lines.size(); ++i) joined += (i ? "\n" : "") + lines[i];
        text = text.empty() ? joined : joined + "\n\n" + text;
    }
    history_keeper->add_user_message(text, images);
    return true;
}

void AgentBase::_sync_messages(const Json& messages) {
    history_keeper->clear();
    if (!messages.is_array()) return;
    for (const auto& m : messages) {
        if (!m.is_object()) continue;
        const std::string role = text_of(m, "role");
        if (role == "user") {
            _add_user_message_from_dict(m);
        } else if (role == "assistant") {
            const auto c = m.find("content");
            if (c != m.end() && c->is_string() && !c->get_ref<const std::string&>().empty())
                history_keeper->add_assistant_message(c->get_ref<const std::string&>());
        }
    }
}

Json AgentBase::_build_input() {
    history_keeper->close_dangling_tool_calls();
    return items_to_json(history_keeper->get_model_input());
}

std::string AgentBase::_resolved_system_prompt() {
    return history_keeper->resolve_system_prompt([this] { return system_prompt(); });
}

void AgentBase::_print_usage(const TokenUsage& u) const {
    const auto fresh = u.input_tokens - u.cached_tokens - u.cache_creation_tokens;
    console("\x1b[36m[Tokens] model: " + model + " | input: " + std::to_string(u.input_tokens) +
            " (cached: " + std::to_string(u.cached_tokens) + ", write: " + std::to_string(u.cache_creation_tokens) +
            ", new: " + std::to_string(fresh) + ") | output: " + std::to_string(u.output_tokens) +
            " | total: " + std::to_string(u.input_tokens + u.output_tokens) + "\x1b[0m");
}

Json AgentBase::_parse_json(std::string_view raw) {
    if (raw.empty()) return Json::object();
    Json v = utils::parse_json_or_discarded(raw);
    if (v.is_discarded()) return Json::object();
    return v;
}

std::pair<std::string, std::vector<std::string>> _split_tool_result(const Json& raw) {
    if (raw.is_null()) return {"", {}};
    if (raw.is_string()) return {raw.get<std::string>(), {}};
    if (!raw.is_array()) return {utils::dump_text(raw), {}};
    std::vector<std::string> texts;
    std::vector<std::string> images;
    for (const auto& block : raw) {
        if (!block.is_object()) continue;
        const std::string type = text_of(block, "type");
        if (type == "text") {
            const auto t = block.find("text");
            if (t != block.end() && t->is_string() && !t->get_ref<const std::string&>().empty())
                texts.push_back(t->get<std::string>());
        } else if (type == "image_url" || type == "input_image") {
            const auto iu = block.find("image_url");
            if (iu == block.end()) continue;
            if (iu->is_string() && !iu->get_ref<const std::string&>().empty()) {
                images.push_back(iu->get<std::string>());
            } else if (iu->is_object()) {
                const auto u = iu->find("url");
                if (u != iu->end() && u->is_string() && !u->get_ref<const std::string&>().empty())
                    images.push_back(u->get<std::string>());
            }
        }
    }
    std::string text;
    for (std::size_t i = 0; i < texts.size(); ++i) text += (i ? "\n" : "") + texts[i];
    return {text, images};
}

std::vector<Json> AgentBase::_append_tool_outputs_in_order(const Json& raw_output,
                                                           const std::map<std::string, Json>& pending) {
    std::vector<Json> written;
    if (!raw_output.is_array()) return written;
    for (const auto& item : raw_output) {
        if (!item.is_object()) continue;
        const std::string type = text_of(item, "type");
        const std::string call_id = text_of(item, "call_id");
        const auto it = pending.find(call_id);
        if (it == pending.end()) continue;
        const Json& out = it->second;
        const std::string out_type = text_of(out, "type");
        if (type == "function_call" && out_type == "function_call_output") {
            history_keeper->add_function_call_output(call_id, text_of(out, "output"),
                                                     string_list(out.value("image_urls", Json())));
            written.push_back(out);
        } else if (type == "computer_call" && out_type == "computer_call_output") {
            const Json o = out.value("output", Json::object());
            history_keeper->add_computer_call_output(call_id, text_of(o, "image_url"));
            written.push_back(out);
        }
    }
    return written;
}

Json AgentBase::_run_completion_check() {
    const TranscriptText t = history_keeper->get_uncompressed_text(std::nullopt, std::nullopt, 500, 20);
    FinishJudge judge(*provider, model);
    return judge.check(t.text, t.screenshot_urls);
}

std::string _upload_screenshot(const std::string& b64) {
    std::string ref = image_ref_from_b64(b64);
    if (ref.rfind("data:", 0) == 0)
        console("[Screenshot] inline data:URI (" + std::to_string(ref.size() / 1024) + " KiB)");
    else
        console("[Screenshot] Uploaded: " + ref);
    return ref;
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

void AgentBase::run_function_call(Turn& turn, const ToolCall& call, int step) {
    if (turn.stop()) {
        alog("cancelled", {{"step", step}, {"where", "before_function_call"}});
        throw TurnAbandoned();
    }
    const Json args = _parse_json(call.arguments);
    alog("function_call", {{"step", step},
                           {"tool", call.name},
                           {"call_id", cut(call.call_id, 16)},
                           {"args", cut(call.arguments, 200)}});
    if (!turn.resp.streamed_tool_use_start_ids.count(call.call_id))
        turn.send(StreamEvent(StreamEvent::TOOL_USE_START, Json{{"name", call.name}, {"id", call.call_id}}));
    if (!turn.resp.streamed_tool_use_done_ids.count(call.call_id))
        turn.send(StreamEvent(StreamEvent::TOOL_USE_DONE,
                              Json{{"id", call.call_id}, {"name", call.name}, {"input_json", call.arguments}}));

    Json raw;
    if (!args.is_object()) {
        // The registry takes argument maps only; say so to the model like any
        // other tool failure.
        raw = "Error: tool arguments must be a JSON object";
    } else {
        tools::SharedToolState state;
        state.call_id = call.call_id;
        state.conv_id = conv_id;
        state.should_stop = [check = turn.should_stop] { return stop_requested(check); };
        const tools::ProgressSink progress = [&turn, &call](const tools::ProgressEvent& ev) {
            if (turn.sink)
                turn.sink(StreamEvent(StreamEvent::TOOL_PROGRESS,
                                      Json{{"id", call.call_id}, {"name", call.name}, {"event", ev}}));
        };
        raw = tools::ToolRegistry::execute_iter(call.name, args, &state, progress, state.should_stop);
        // Stopped while the tool ran: its result is dropped with the turn.
        if (turn.stop()) throw TurnAbandoned();
    }
    auto [text, images] = _split_tool_result(raw);
    text = on_tool_result(call.name, args, std::move(text));
    alog("function_result", {{"step", step},
                             {"tool", call.name},
                             {"result_len", n_chars(text)},
                             {"result_preview", cut(text, 200)}});
    turn.send(StreamEvent(StreamEvent::TOOL_RESULT, Json{{"id", call.call_id}, {"name", call.name}, {"result", text}}));
    Json out{{"type", "function_call_output"}, {"call_id", call.call_id}, {"output", text}};
    if (!images.empty()) out["image_urls"] = images;
    turn.pending[call.call_id] = std::move(out);
}

bool AgentBase::run_computer_call(Turn& turn, const ComputerCall& call, int step) {
    const std::shared_ptr<DeskControl> desk = desk_control();
    const std::string description = desk->describe_actions(call.actions);
    alog("computer_call", {{"step", step}, {"call_id", cut(call.call_id, 16)}, {"actions", description}});
    console("\x1b[34m[Computer] step " + std::to_string(step) + ": " + description + "\x1b[0m");
    if (!turn.resp.streamed_tool_use_start_ids.count(call.call_id))
        turn.send(StreamEvent(StreamEvent::TOOL_USE_START, Json{{"name", "desk_control"}, {"id", call.call_id}}));
    if (!turn.resp.streamed_tool_use_done_ids.count(call.call_id))
        turn.send(StreamEvent(StreamEvent::TOOL_USE_DONE,
                              Json{{"id", call.call_id},
                                   {"name", "desk_control"},
                                   {"input_json", utils::dump_text(Json{{"step", step}, {"actions", description}})}}));

    for (std::size_t i = 0; i < call.actions.size(); ++i) {
        if (turn.stop()) {
            alog("cancelled", {{"step", step}, {"where", "mid_actions_at_" + std::to_string(i)}});
            throw TurnAbandoned();
        }
        if (i > 0) desk->pause(0.1);
        const ActionProxy& action = call.actions[i];
        const std::string type = action.type();
        const bool pointer = is_mouse_action_type(type);
        if (pointer) {
            turn.send(StreamEvent(StreamEvent::MOUSE_ACTION_ACTIVE, type));
            desk->pause(platform::kIsMacOs ? 0.08 : 0.05);
        }
        std::optional<std::string> failure;
        try {
            desk->execute_action(action);
        } catch (const DeskFailSafe& e) {
            failure = "Stopped: " + e.library + " fail-safe triggered (mouse reached a screen corner).";
        } catch (const std::exception& e) {
            failure = std::string("Action execution error: ") + e.what();
        }
        if (pointer) turn.send(StreamEvent(StreamEvent::MOUSE_ACTION_INACTIVE, type));
        if (failure) {
            alog("computer_error", {{"step", step}, {"error", *failure}}, "ERROR");
            turn.send(StreamEvent(StreamEvent::TOOL_RESULT,
                                  Json{{"id", call.call_id}, {"name", "desk_control"}, {"result", *failure}}));
            turn.send(StreamEvent(StreamEvent::FINAL, turn.resp.text));
            return false;
        }
    }
    alog("computer_executed", {{"step", step}, {"actions", description}});
    if (turn.stop()) {
        alog("cancelled", {{"step", step}, {"where", "after_actions"}});
        throw TurnAbandoned();
    }
    desk->pause(1.0);
    const std::string shot = desk->capture_screenshot_base64(DOWNSCALE_WIDTH, DOWNSCALE_HEIGHT);
    const std::string ref = _upload_screenshot(shot);
    alog("screenshot", {{"step", step}, {"url", ref}});

    std::optional<std::string> a11y;
    if (ENABLE_A11Y_TEXT) a11y = desk->get_focused_window_text();
    std::string result = "Step " + std::to_string(step) + ": actions executed, screenshot captured.";
    if (a11y) result += " (a11y text attached)";
    turn.send(StreamEvent(StreamEvent::TOOL_RESULT,
                          Json{{"id", call.call_id}, {"name", "desk_control"}, {"result", result}}));
    turn.pending[call.call_id] =
        Json{{"type", "computer_call_output"},
             {"call_id", call.call_id},
             {"output", Json{{"type", "computer_screenshot"}, {"image_url", ref}, {"detail", "original"}}}};
    if (a11y) {
        history_keeper->add_user_message(
            "[Accessibility tree text from focused window \xE2\x80\x94 use this to read truncated or hidden text in "
            "the screenshot]\n" +
            *a11y);
        console(*a11y);
        console("=====");
    }
    return true;
}

}  // namespace zephra::agents
