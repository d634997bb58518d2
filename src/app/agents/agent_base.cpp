// The agent's construction and hooks, and the set-up of a turn: adopting the
// conversation's store, turning display messages into history items, the
// system prompt and the model input. The loop itself is in
// agent_base_loop.cpp, tool calls in agent_base_tools.cpp.

#include "app/agents/agent_base.h"
#include "app/agents/agent_base_p.h"

#include "app/agents/clip_ask_runner.h"
#include "app/agents/history_keeper.h"
#include "app/agents/model_ids.h"
#include "app/agents/providers/factory.h"
#include "app/tools/base.h"
#include "app/utils/json_fields.h"
#include "app/utils/text.h"

#include <cstdlib>

namespace zephra::agents {

using namespace agent_detail;

namespace {

constexpr const char* kContinueMessage = "继续执行未完成的任务。";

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

}  // namespace

bool stop_requested(const StopCheck& should_stop) noexcept {
    if (!should_stop) return false;
    try {
        return should_stop();
    } catch (...) {
        return false;
    }
}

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

}  // namespace zephra::agents
