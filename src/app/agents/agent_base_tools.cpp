// Tool handling of the turn loop: a function call run through the tool
// registry, a computer call run on the desktop with its screenshot, tool
// results normalised, and the step's outputs written to the history in the
// order of the reply's calls.

#include "app/agents/agent_base.h"
#include "app/agents/agent_base_p.h"

#include "app/agents/agent_base_desk.h"
#include "app/agents/history_keeper.h"
#include "app/agents/image_refs.h"
#include "app/agents/model_ids.h"
#include "app/platform/os_facts.h"
#include "app/tools/base.h"
#include "app/utils/json_fields.h"
#include "app/utils/json_parse.h"

namespace zephra::agents {

using namespace agent_detail;

namespace {

using providers::ComputerCall;
using providers::ToolCall;

std::vector<std::string> string_list(const Json& v) {
    std::vector<std::string> out;
    if (!v.is_array()) return out;
    for (const auto& e : v)
        if (e.is_string()) out.push_back(e.get<std::string>());
    return out;
}

}  // namespace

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

std::string _upload_screenshot(const std::string& b64) {
    std::string ref = image_ref_from_b64(b64);
    if (ref.rfind("data:", 0) == 0)
        console("[Screenshot] inline data:URI (" + std::to_string(ref.size() / 1024) + " KiB)");
    else
        console("[Screenshot] Uploaded: " + ref);
    return ref;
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
    // Whether the call failed, as the tool layer reports it (the chat marks
    // the call's chip by it).
    auto failed = std::make_shared<std::atomic<bool>>(false);
    if (!args.is_object()) {
        // The registry takes argument maps only; say so to the model like any
        // other tool failure.
        raw = "Error: tool arguments must be a JSON object";
        failed->store(true);
    } else {
        tools::SharedToolState state;
        state.failed = failed;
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
    Json result_event{{"id", call.call_id}, {"name", call.name}, {"result", text}};
    if (failed->load()) result_event["failed"] = true;
    turn.send(StreamEvent(StreamEvent::TOOL_RESULT, std::move(result_event)));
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
                                  Json{{"id", call.call_id},
                                       {"name", "desk_control"},
                                       {"result", *failure},
                                       {"failed", true}}));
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
