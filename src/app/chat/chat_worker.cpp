#include "app/chat/chat_worker.h"

#include "app/agents/history_keeper.h"
#include "app/agents/job_runner.h"
#include "app/agents/lesson_runner.h"
#include "app/agents/model_ids.h"
#include "app/agents/uitars/agent.h"
#include "app/tools/desktop/desk_control.h"
#include "app/utils/json_text.h"
#include "app/utils/text.h"

#include <exception>
#include <mutex>
#include <stdexcept>

namespace zephra {

namespace {

using agents::StreamEvent;

ChatAgentMakers default_makers() {
    ChatAgentMakers m;
    m.job_runner = [](const std::string& model) -> std::unique_ptr<agents::ChatAgent> {
        return std::make_unique<agents::JobRunner>(nullptr, model.empty() ? std::nullopt : std::optional(model));
    };
    m.lesson_runner = [](const std::string& model) -> std::unique_ptr<agents::ChatAgent> {
        return std::make_unique<agents::LessonRunner>(nullptr, model.empty() ? std::nullopt : std::optional(model));
    };
    m.gui_agent = [](const std::string& model) -> std::unique_ptr<agents::ChatAgent> {
        return std::make_unique<agents::uitars::UITarsAgent>(model);
    };
    return m;
}

bool is_gui_agent_model(const std::string& model) {
    const std::string id = utils::trim(model);
    for (auto m : agents::UITARS_GUI_AGENT_MODELS)
        if (m == id) return true;
    return false;
}

QString qs(const std::string& s) { return QString::fromStdString(s); }

// A payload member as text; a missing member (or a payload that is no map)
// fails the run.
QString member(const Json& data, const char* key) {
    const Json& v = data.at(key);
    if (v.is_string()) return qs(v.get_ref<const std::string&>());
    if (v.is_null()) return QString();
    return qs(utils::dump_text(v));
}

const int kJsonMetaType = qRegisterMetaType<zephra::Json>("zephra::Json");

// Turns that the chat runs operate the real desktop.
void install_desk_control() {
    static std::once_flag once;
    std::call_once(once, [] { agents::set_desk_control(tools::desk_control::make_desk_control()); });
}

}  // namespace

ChatAgentMakers& chat_agent_makers() {
    static ChatAgentMakers makers = default_makers();
    return makers;
}

void reset_chat_agent_makers() { chat_agent_makers() = default_makers(); }

ChatWorker::ChatWorker(Json messages_, QString mode_, QObject* parent, QString conv_id_,
                       std::shared_ptr<agents::HistoryKeeper> history_keeper, std::optional<Json> new_user_message)
    : QThread(parent),
      conv_id(std::move(conv_id_)),
      mode(std::move(mode_)),
      messages(std::move(messages_)),
      _history_keeper(std::move(history_keeper)),
      _new_user_message(std::move(new_user_message)),
      _stop_flag(std::make_shared<std::atomic<bool>>(false)) {
    (void)kJsonMetaType;
    install_desk_control();
}

ChatWorker::~ChatWorker() = default;

void ChatWorker::stop() { _stop_flag->store(true); }

void ChatWorker::_dispatch_event(const StreamEvent& event) {
    const Json& d = event.data;
    switch (event.type) {
        case StreamEvent::TEXT_DELTA: emit token_received(qs(event.text())); break;
        case StreamEvent::TOOL_USE_START: emit tool_call_start(member(d, "name"), member(d, "id")); break;
        case StreamEvent::TOOL_USE_INPUT: emit tool_call_input(member(d, "id"), member(d, "partial_json")); break;
        case StreamEvent::TOOL_USE_DONE:
            emit tool_call_done(member(d, "id"), member(d, "name"), member(d, "input_json"));
            break;
        case StreamEvent::TOOL_PROGRESS: {
            const QString id = member(d, "id");
            const QString name = member(d, "name");
            const auto it = d.find("event");
            emit tool_progress(id, name, it == d.end() ? Json() : *it);
            break;
        }
        case StreamEvent::TOOL_RESULT:
            emit tool_result_ready(member(d, "id"), member(d, "name"), member(d, "result"),
                                   d.is_object() && utils::json_truthy(d.value("failed", Json(false))));
            break;
        case StreamEvent::FINAL:
            _stream_finished_emitted = true;
            emit response_done(qs(event.text()));
            emit stream_finished();
            break;
        case StreamEvent::ERROR: emit error_occurred(qs(event.text())); break;
        case StreamEvent::DESK_CONTROL_ACTIVE: emit desk_control_active(); break;
        case StreamEvent::DESK_CONTROL_INACTIVE: emit desk_control_inactive(); break;
        case StreamEvent::MOUSE_ACTION_ACTIVE: emit mouse_action_active(qs(event.text())); break;
        case StreamEvent::MOUSE_ACTION_INACTIVE: emit mouse_action_inactive(qs(event.text())); break;
    }
}

void ChatWorker::run() {
    _stream_finished_emitted = false;
    const std::shared_ptr<std::atomic<bool>> flag = _stop_flag;
    // A failed dispatch must end the turn, but it happens inside the agent's
    // sink (possibly inside the provider's stream): it is kept here and the
    // turn is asked to stop, then reported as the run's error.
    auto dispatch_failure = std::make_shared<std::atomic<bool>>(false);
    std::exception_ptr failure;
    try {
        const ChatAgentMakers makers = chat_agent_makers();
        const bool teach = mode == QStringLiteral("teach");
        const std::string model = agents::get_configured_task_model();
        std::unique_ptr<agents::ChatAgent> agent;
        if (!teach && is_gui_agent_model(model))
            agent = makers.gui_agent(model);
        else
            agent = teach ? makers.lesson_runner(model) : makers.job_runner(model);
        if (!agent) throw std::runtime_error("no agent was made");
        agent->conv_id = conv_id.toStdString();

        const agents::StopCheck should_stop = [flag, dispatch_failure] {
            return flag->load() || dispatch_failure->load();
        };
        const agents::EventSink sink = [&](const StreamEvent& event) {
            if (flag->load() || dispatch_failure->load()) return;  // dropped: the turn is being abandoned
            try {
                _dispatch_event(event);
            } catch (...) {
                failure = std::current_exception();
                dispatch_failure->store(true);
            }
        };
        agent->stream_chat(messages, sink, should_stop, _history_keeper, _new_user_message);
        if (failure) std::rethrow_exception(failure);
    } catch (...) {
        QString message;
        try {
            throw;
        } catch (const std::exception& e) {
            message = QString::fromUtf8(e.what());
        } catch (...) {
        }
        if (flag->load())
            emit cancelled();
        else
            emit error_occurred(message);
        emit desk_control_inactive();
        if (!_stream_finished_emitted) emit stream_finished();
        return;
    }
    emit desk_control_inactive();
    if (!_stream_finished_emitted) emit stream_finished();
    if (flag->load()) emit cancelled();
}

}  // namespace zephra
