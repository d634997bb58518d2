// The worker's reports, routed to the conversation of the worker that sent
// them: state and records first, then the view is told.

#include "app/chat/chat_session.h"

#include "app/chat/chat_worker.h"
#include "app/chat/mcp_task_run.h"
#include "app/diag/console.h"
#include "app/data/storage.h"
#include "app/diag/span_clock.h"

namespace zephra {

namespace {

std::string ss(const QString& s) { return s.toStdString(); }
QString qs(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

void ChatSession::_on_token(const QString& chunk) {
    QString conv;
    if (!_slot_resolve(&conv)) return;
    _conv_state[conv].pending_text += chunk;
    emit token(conv, chunk);
}

void ChatSession::_on_tool_start(const QString& name, const QString& id) {
    QString conv;
    if (!_slot_resolve(&conv)) return;
    emit tool_started(conv, name, id);
}

void ChatSession::_on_tool_input(const QString& id, const QString& partial) {
    QString conv;
    if (!_slot_resolve(&conv)) return;
    emit tool_input(conv, id, partial);
}

void ChatSession::_on_tool_done(const QString& id, const QString& name, const QString& input) {
    QString conv;
    if (!_slot_resolve(&conv)) return;
    _conv_state[conv].pending_tool_calls.push_back(
        Json{{"id", ss(id)}, {"name", ss(name)}, {"input", ss(input)}, {"result", nullptr}});
    emit tool_done(conv, id, name, input);
}

void ChatSession::_on_tool_progress(const QString& id, const QString& name, const Json& event) {
    QString conv;
    if (!_slot_resolve(&conv)) return;
    emit tool_progress(conv, id, name, event);
}

void ChatSession::_on_tool_result(const QString& id, const QString& name, const QString& result, bool failed) {
    QString conv;
    if (!_slot_resolve(&conv)) return;
    _ConvState& st = _conv_state[conv];
    for (Json& c : st.pending_tool_calls) {
        if (c.value("id", "") == ss(id) && c["result"].is_null()) {
            c["result"] = ss(result);
            // Kept with the stored call, so the chip is marked when drawn again.
            if (failed) c["failed"] = true;
            break;
        }
    }
    bool complete = !st.pending_tool_calls.empty();
    for (const Json& c : st.pending_tool_calls) complete = complete && !c["result"].is_null();
    if (complete) _write_pending_round(conv, st, false);
    emit tool_result(conv, id, name, result, complete, failed);
}

void ChatSession::_on_response_done(const QString& text) {
    QString conv_id;
    if (!_slot_resolve(&conv_id)) return;
    _ConvState& st = _conv_state[conv_id];
    _write_pending_round(conv_id, st, false);
    std::shared_ptr<Conversation> conv = find(conv_id);
    if (!conv) return;
    if (!text.trimmed().isEmpty()) {
        if (!conv->messages.is_array()) conv->messages = Json::array();
        conv->messages.push_back(Json{{"role", "assistant"}, {"content", ss(text)}});
    }
    save();
}

void ChatSession::_on_error(const QString& message) {
    if (!qobject_cast<ChatWorker*>(sender())) {
        emit turn_error(QString(), message, false);
        return;
    }
    QString conv;
    if (!_slot_resolve(&conv)) return;
    _ConvState& st = _conv_state[conv];
    st.is_sending = false;
    st.is_cancelling = false;
    st.worker = nullptr;
    emit turn_error(conv, message, true);
}

void ChatSession::_on_stream_finished() {
    QString conv;
    if (!_slot_resolve(&conv)) return;
    span_clock().log("turn_complete");
    span_clock().end();
    _ConvState& st = _conv_state[conv];
    st.is_sending = false;
    st.is_cancelling = false;
    st.was_cancelled = false;
    st.worker = nullptr;
    st.pending_text.clear();
    st.pending_tool_calls = Json::array();
    _pointer_convs.remove(conv);  // an ended turn holds no pointer action
    emit turn_finished(conv);
}

void ChatSession::_on_dc_active() {
    QString conv;
    if (!_slot_resolve(&conv)) return;
    _dc_active_convs.insert(conv);
    emit desk_control_changed(conv, true);
}

void ChatSession::_on_dc_inactive() {
    QString conv;
    if (!_slot_resolve(&conv)) return;
    _dc_active_convs.remove(conv);
    emit desk_control_changed(conv, false);
}

void ChatSession::_on_mouse_action_active(const QString&) {
    QString conv;
    if (!_slot_resolve(&conv)) return;
    _pointer_convs.insert(conv);
    emit mouse_action_changed(true);
}

void ChatSession::_on_mouse_action_inactive(const QString&) {
    QString conv;
    if (!_slot_resolve(&conv)) return;
    _pointer_convs.remove(conv);
    emit mouse_action_changed(false);
}

// ---- outside tasks -------------------------------------------------------------------------------

void ChatSession::run_mcp_task(const QString& task, const QString& context, mcp::TaskSlotPtr slot) {
    if (!store_) {
        slot->finish(mcp::_error_result("App UI not ready. Please wait for Zephra to finish loading."));
        return;
    }
    std::shared_ptr<Conversation> conv;
    // A save the writer thread could not write answers the task as a refused
    // one would be, and stops its turn.
    auto refuse = [slot](const std::string& error) {
        return slot->finish(mcp::_error_result("Conversation could not be saved: " + error));
    };
    QPointer<ChatSession> self(this);
    auto conv_id = std::make_shared<QString>();
    try {
        conv = store_->create_conversation("Untitled", "task", [self, refuse, conv_id](const std::string& error) {
            if (refuse(error) && self && !conv_id->isEmpty()) self->stop_conversation(*conv_id);
        });
    } catch (const std::exception& e) {
        refuse(e.what());
        return;
    }
    *conv_id = qs(conv->id);
    emit mcp_task_opened(conv);
    start_mcp_task(conv, task, context, std::move(slot));
}

void ChatSession::start_mcp_task(const std::shared_ptr<Conversation>& conv, const QString& task,
                                 const QString& context, mcp::TaskSlotPtr slot) {
    if (!conv) {
        slot->finish(mcp_worker_failed_record());
        return;
    }
    const QString id = qs(conv->id);
    Json user = Json::object();
    user["role"] = "user";
    user["content"] = mcp_task_user_content(ss(task), ss(context));
    if (!conv->messages.is_array()) conv->messages = Json::array();
    conv->messages.push_back(user);
    emit user_record_added(id);
    save();
    const std::string title = mcp_task_title(ss(task));
    conv->title = title;
    save();
    // The window stores the title and selects the conversation again.
    emit title_changed(id, qs(title));
    state(id).is_sending = true;
    emit mcp_task_turn(id);
    try {
        _start_worker(id, user);
    } catch (const std::exception& e) {
        diag::console_line(std::string("[ChatWidget] MCP task could not start: ") + e.what());
    }
    ChatWorker* worker = state(id).worker;
    if (!worker) {
        state(id).is_sending = false;
        emit mcp_task_not_started(id);
        slot->finish(mcp_worker_failed_record());
        _note_turn_end();
        return;
    }
    // Owned by the worker: it answers the task when the turn ends, also after
    // a stop that cut the worker's connections.
    new McpTaskWatch(worker, std::move(slot));
}

}  // namespace zephra
