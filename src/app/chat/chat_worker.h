#pragma once

// One agent turn of one conversation on a thread of its own. The worker
// picks the agent for the conversation's mode and the configured model,
// lends it the conversation's history store, turns the turn's events into
// Qt signals (emitted on the worker thread) and always ends with a fixed
// closing sequence: `desk_control_inactive` once, `stream_finished` once
// (unless a final answer already emitted it) and `cancelled` after a stop.
//
// stop() may be called from any thread at any time; it only sets a flag,
// which the agent and its tools see through their stop check. A tool call
// already running is not interrupted: its thread ends on its own.

#include "app/agents/agent_base.h"
#include "app/utils/json_text.h"

#include <QMetaType>
#include <QString>
#include <QThread>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

Q_DECLARE_METATYPE(zephra::Json)

namespace zephra {

namespace agents {
class HistoryKeeper;
}

// How the worker makes its agents, by kind; each gets the model id.
struct ChatAgentMakers {
    using Maker = std::function<std::unique_ptr<agents::ChatAgent>(const std::string& model)>;
    Maker job_runner;     // task mode (and any mode but "teach")
    Maker lesson_runner;  // teach mode
    Maker gui_agent;      // task mode with a GUI-agent model id
};
// The makers in use; tests replace members and call reset_chat_agent_makers().
ChatAgentMakers& chat_agent_makers();
void reset_chat_agent_makers();

class ChatWorker : public QThread {
    Q_OBJECT

public:
    ChatWorker(Json messages, QString mode = "task", QObject* parent = nullptr, QString conv_id = "",
               std::shared_ptr<agents::HistoryKeeper> history_keeper = nullptr,
               std::optional<Json> new_user_message = std::nullopt);
    ~ChatWorker() override;

    // The conversation this worker runs a turn of (set at construction).
    const QString conv_id;
    const QString mode;
    const Json messages;

    // Asks for cancellation and returns at once.
    void stop();
    bool stop_requested() const { return _stop_flag->load(); }

    // Maps one event to its signal(s); throws when the payload lacks a key.
    void _dispatch_event(const agents::StreamEvent& event);

signals:
    void token_received(const QString& chunk);
    void tool_call_start(const QString& name, const QString& call_id);
    void tool_call_input(const QString& call_id, const QString& partial_json);
    void tool_call_done(const QString& call_id, const QString& name, const QString& input_json);
    void tool_progress(const QString& call_id, const QString& name, const zephra::Json& event);
    // `failed`: the tool layer reported the call failed.
    void tool_result_ready(const QString& call_id, const QString& name, const QString& result, bool failed);
    void response_done(const QString& text);
    void error_occurred(const QString& message);
    void stream_finished();
    void cancelled();
    void desk_control_active();
    void desk_control_inactive();
    void mouse_action_active(const QString& action_type);
    void mouse_action_inactive(const QString& action_type);

protected:
    void run() override;

private:
    std::shared_ptr<agents::HistoryKeeper> _history_keeper;
    std::optional<Json> _new_user_message;
    // Shared with the agent's tool threads, which may outlive the worker.
    std::shared_ptr<std::atomic<bool>> _stop_flag;
    bool _stream_finished_emitted = false;
};

}  // namespace zephra
