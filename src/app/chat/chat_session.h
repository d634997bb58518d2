#pragma once

// The turn rules of the chat, without any widget. One session serves the
// conversations of one conversation store: turns of several conversations
// may run at once, one ChatWorker each. The session keeps one turn state per
// conversation, routes every worker signal to the conversation of the worker
// that sent it, writes the display records (user messages, tool rounds,
// final answers, stopped rounds) into that conversation and saves the store,
// whatever conversation a view shows. A view (the chat column) draws from the
// session's signals, each of which names its conversation; the session itself
// never draws.
//
// Everything here runs on the GUI thread: workers report through queued
// signals, attachment preparation through a carrier living on this thread.

#include "app/chat/attachment_prep.h"
#include "app/chat/chat_worker.h"
#include "app/mcp/bridge.h"
#include "app/utils/json_text.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <set>

namespace zephra {

class ChatWorker;
class ConversationStore;
struct Conversation;

// The turn state of one conversation, made on first use and kept while the
// session lives.
struct _ConvState {
    QPointer<ChatWorker> worker;  // the running turn's worker; none when idle
    bool is_sending = false;      // a turn runs (or its attachments are being prepared)
    bool is_cancelling = false;   // a stop is being applied
    bool was_cancelled = false;   // the last turn was stopped: an empty send continues it
    QString pending_text;         // streamed since the last record was written
    Json pending_tool_calls = Json::array();  // the current tool round, result null until it arrives
};

class ChatSession final : public QObject {
    Q_OBJECT
public:
    explicit ChatSession(QObject* parent = nullptr);
    ~ChatSession() override;
    ChatSession(const ChatSession&) = delete;
    ChatSession& operator=(const ChatSession&) = delete;

    void bind(ConversationStore* store) { store_ = store; }
    ConversationStore* store() const { return store_; }
    // The stored conversation with that id (none without a store or id).
    std::shared_ptr<Conversation> find(const QString& conv_id) const;
    // Queues a save of the store; a failure is printed and kept in the list
    // (the next save writes it). False when the store refused at once.
    bool save();

    _ConvState& state(const QString& conv_id) { return _conv_state[conv_id]; }
    bool has_state(const QString& conv_id) const { return _conv_state.contains(conv_id); }
    ChatWorker* worker_for(const QString& conv_id) const;
    int orphaned_worker_count() const { return static_cast<int>(_orphaned_workers.size()); }
    // True while a turn runs: a conversation is sending (its attachments
    // being prepared included) or a worker thread of this session, a stopped
    // one too, has not ended yet.
    bool has_running_turns() const;
    const QSet<QString>& dc_active_convs() const { return _dc_active_convs; }
    // The conversations whose turn is in the middle of a pointer action.
    const QSet<QString>& pointer_convs() const { return _pointer_convs; }

    // ---- turns ----------------------------------------------------------------

    // Sends a user message in `conv_id`: marks it sending, starts the turn's
    // timing log, prepares the attachments (on the thread pool when there are
    // any) and then appends the user record and starts the worker.
    // `after_preparation` runs on this thread once the preparation ended,
    // whichever way.
    void send(const QString& conv_id, const QString& text, QList<AttachmentSnapshot> attachments,
              std::function<void()> after_preparation = {});
    // Appends the user record, titles a first message and starts the worker.
    void _finalize_send_and_call_api(const QString& conv_id, const QString& text, const Json& records);
    // Continues a stopped conversation without a new user record. False
    // (nothing done) while it is sending or being stopped.
    bool continue_turn(const QString& conv_id);
    // Starts a worker for the conversation's turn; false when the
    // conversation is not in the store. Does not set the sending flag.
    bool _start_worker(const QString& conv_id, const std::optional<Json>& new_user_msg = std::nullopt);
    // The stop button: stops the conversation's worker, cuts every
    // connection of it and applies the stop at once; nothing the worker
    // sent reaches the view or the conversation afterwards, and the
    // conversation leaves desktop-control mode. False when there is
    // nothing to stop (not sending, no worker yet, or already stopping).
    bool stop(const QString& conv_id);
    // Asks the turn of one conversation to stop, without waiting and without
    // cutting its signals (an outside task still gets its answer).
    void stop_conversation(const QString& conv_id);
    // Asks every running worker to stop, without waiting.
    void shutdown_workers();
    // Sets a conversation's mode ("task" or "teach") while it has no display
    // records; false when it has some (or does not exist).
    bool set_mode(const QString& conv_id, const std::string& mode);

    // ---- outside tasks ----------------------------------------------------------

    // A task handed in from outside: makes a new task-mode conversation,
    // announces it (`mcp_task_opened`, for the window to show it), appends
    // the task record, titles it "MCP: ..." and runs it as a turn; `slot`
    // receives the task's result record when the turn ends.
    void run_mcp_task(const QString& task, const QString& context, mcp::TaskSlotPtr slot);
    // The same for a conversation made already.
    void start_mcp_task(const std::shared_ptr<Conversation>& conv, const QString& task, const QString& context,
                        mcp::TaskSlotPtr slot);

signals:
    // Every signal below runs its receivers at once, on this thread.
    void title_changed(const QString& conv_id, const QString& title);
    // A send was accepted (the conversation is sending): `described` holds
    // {"type", "path", "name"} of each attachment, for drawing at once.
    void send_accepted(const QString& conv_id, const QString& text, const zephra::Json& described);
    // A user record (typed or outside task) was appended: the mode is locked.
    void user_record_added(const QString& conv_id);
    // A worker is about to start; `fresh` tells a new user record from a
    // continue. The turn fields were reset.
    void turn_starting(const QString& conv_id, bool fresh);
    void token(const QString& conv_id, const QString& chunk);
    void tool_started(const QString& conv_id, const QString& name, const QString& call_id);
    void tool_input(const QString& conv_id, const QString& call_id, const QString& partial);
    void tool_done(const QString& conv_id, const QString& call_id, const QString& name, const QString& input);
    void tool_progress(const QString& conv_id, const QString& call_id, const QString& name, const zephra::Json& event);
    // `round_written`: the result completed the tool round, which is stored.
    // `failed`: the tool layer reported the call failed.
    void tool_result(const QString& conv_id, const QString& call_id, const QString& name, const QString& result,
                     bool round_written, bool failed);
    // An error of a turn (the conversation is idle again); `from_worker`
    // false: the report came from no worker and concerns no conversation.
    void turn_error(const QString& conv_id, const QString& message, bool from_worker);
    void turn_finished(const QString& conv_id);
    // A stop was applied: the stopped round is stored, the state reset.
    void turn_stopped(const QString& conv_id);
    // The attachments of a send could not be prepared; no record was written.
    void preparation_failed(const QString& conv_id, const QString& message);
    // Also (false) when a stop ends the conversation's desktop control.
    void desk_control_changed(const QString& conv_id, bool active);
    // Delivered while the worker waits for it (blocking); also (false) when a
    // stop ended the last pointer action in progress.
    void mouse_action_changed(bool active);
    // An outside task made its conversation; the window shows it now.
    void mcp_task_opened(const std::shared_ptr<zephra::Conversation>& conv);
    // The task's turn is about to start (the conversation is sending).
    void mcp_task_turn(const QString& conv_id);
    // Its worker could not be made: the task was answered as failed.
    void mcp_task_not_started(const QString& conv_id);
    // No turn runs any more (has_running_turns() turned false): the last
    // one ended, and everything its worker reported was handled.
    void turns_ended();

private:
    ChatWorker* _slot_resolve(QString* conv_id);
    void _connect_worker(ChatWorker* worker);
    void _write_pending_round(const QString& conv_id, _ConvState& st, bool stopped);
    void _append_record(const QString& conv_id, Json record);
    void _apply_cancel(const QString& conv_id, _ConvState& st);
    void _on_upload_failed(const QString& conv_id, const QString& message);
    void _retire_worker(ChatWorker* worker);
    // A worker thread ended or a send ended without one: tells when that
    // was the last running turn.
    void _note_turn_end();

    void _on_token(const QString& chunk);
    void _on_tool_start(const QString& name, const QString& id);
    void _on_tool_input(const QString& id, const QString& partial);
    void _on_tool_done(const QString& id, const QString& name, const QString& input);
    void _on_tool_progress(const QString& id, const QString& name, const zephra::Json& event);
    void _on_tool_result(const QString& id, const QString& name, const QString& result, bool failed);
    void _on_response_done(const QString& text);
    void _on_error(const QString& message);
    void _on_stream_finished();
    void _on_cancelled();
    void _on_dc_active();
    void _on_dc_inactive();
    void _on_mouse_action_active(const QString& action_type);
    void _on_mouse_action_inactive(const QString& action_type);

    ConversationStore* store_ = nullptr;
    QHash<QString, _ConvState> _conv_state;
    std::set<ChatWorker*> _orphaned_workers;
    // Worker threads started and not yet ended (compared, never followed).
    std::set<const ChatWorker*> _live_workers;
    QSet<QString> _dc_active_convs;
    QSet<QString> _pointer_convs;
    // The carrier of the latest attachment preparation, kept while it runs.
    std::shared_ptr<_UploadSignals> _upload_signals;
};

// The title of a conversation's first message: white-space runs collapsed,
// the first 30 characters and "..." when longer; an empty text takes the
// first attachment name, else `fallback`.
QString first_message_title(const QString& text, const Json& records, const QString& fallback);

}  // namespace zephra
