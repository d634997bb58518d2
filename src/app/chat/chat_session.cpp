#include "app/chat/chat_session.h"

#include "app/agents/history_keeper.h"
#include "app/chat/chat_worker.h"
#include "app/chat/mcp_task_run.h"
#include "app/data/storage.h"
#include "app/diag/console.h"
#include "app/diag/span_clock.h"
#include "app/i18n/i18n.h"

#include <QThreadPool>

namespace zephra {

namespace {

QString qs(const std::string& s) { return QString::fromStdString(s); }
std::string ss(const QString& s) { return s.toStdString(); }

}  // namespace

QString first_message_title(const QString& text, const Json& records, const QString& fallback) {
    QString line = text.simplified();
    if (line.isEmpty()) {
        line = fallback;
        if (records.is_array())
            for (const Json& r : records) {
                const QString n = r.is_object() && r.contains("name") && r["name"].is_string()
                                      ? qs(r["name"].get<std::string>())
                                      : QString();
                if (!n.isEmpty()) {
                    line = n;
                    break;
                }
            }
    }
    const std::u32string cps = line.toStdU32String();
    return cps.size() > 30 ? QString::fromStdU32String(cps.substr(0, 30)) + QStringLiteral("...") : line;
}

ChatSession::ChatSession(QObject* parent) : QObject(parent) {}

ChatSession::~ChatSession() {
    // Running turns end on their own; their threads delete themselves.
    for (auto it = _conv_state.begin(); it != _conv_state.end(); ++it) {
        if (ChatWorker* w = it->worker) {
            w->stop();
            w->disconnect(this);
            if (w->isRunning()) {
                w->setParent(nullptr);
                connect(w, &QThread::finished, w, &QObject::deleteLater);
            }
        }
    }
    for (ChatWorker* w : _orphaned_workers) {
        w->disconnect(this);
        w->setParent(nullptr);
        connect(w, &QThread::finished, w, &QObject::deleteLater);
    }
}

std::shared_ptr<Conversation> ChatSession::find(const QString& conv_id) const {
    if (!store_ || conv_id.isEmpty()) return nullptr;
    return store_->get_conversation(ss(conv_id));
}

bool ChatSession::save() {
    if (!store_) return true;
    // The list keeps the change either way; the next save writes it. A write
    // that fails on the writer thread is told here later, on this thread.
    auto report = [](const std::string& error) {
        diag::console_line("[ChatWidget] could not save conversations: " + error);
    };
    try {
        store_->save(report);
        return true;
    } catch (const std::exception& e) {
        report(e.what());
        return false;
    }
}

ChatWorker* ChatSession::worker_for(const QString& conv_id) const {
    auto it = _conv_state.constFind(conv_id);
    return it == _conv_state.constEnd() ? nullptr : it->worker.data();
}

bool ChatSession::set_mode(const QString& conv_id, const std::string& mode) {
    std::shared_ptr<Conversation> conv = find(conv_id);
    if (!conv || (conv->messages.is_array() && !conv->messages.empty())) return false;
    conv->mode = mode;
    save();
    return true;
}

// ---- send and continue -----------------------------------------------------------------------

void ChatSession::send(const QString& conv_id, const QString& text, QList<AttachmentSnapshot> attachments,
                       std::function<void()> after_preparation) {
    state(conv_id).is_sending = true;
    span_clock().start("turn");
    span_clock().log("user_message_sent", {{"text_len", static_cast<int>(text.toStdU32String().size())},
                                           {"attachments", static_cast<int>(attachments.size())}});
    Json described = Json::array();
    for (const AttachmentSnapshot& a : attachments) described.push_back(attachment_description(a));
    emit send_accepted(conv_id, text, described);
    if (attachments.isEmpty()) {
        if (after_preparation) after_preparation();
        _finalize_send_and_call_api(conv_id, text, Json::array());
        return;
    }
    // The finished preparation goes to the conversation it was sent from,
    // whichever is on screen by then.
    auto carrier = std::shared_ptr<_UploadSignals>(new _UploadSignals, [](_UploadSignals* s) { s->deleteLater(); });
    connect(carrier.get(), &_UploadSignals::all_done, this,
            [this, conv_id, text, after_preparation](const Json& records) {
                if (after_preparation) after_preparation();
                _finalize_send_and_call_api(conv_id, text, records);
            });
    connect(carrier.get(), &_UploadSignals::failed, this,
            [this, conv_id, after_preparation](const QString& message) {
                if (after_preparation) after_preparation();
                _on_upload_failed(conv_id, message);
            });
    _upload_signals = carrier;
    QThreadPool::globalInstance()->start(new _AttachmentUploadTask(std::move(attachments), carrier));
}

void ChatSession::_finalize_send_and_call_api(const QString& conv_id, const QString& text, const Json& records) {
    std::shared_ptr<Conversation> conv = find(conv_id);
    if (!conv) {
        state(conv_id).is_sending = false;
        _note_turn_end();
        return;
    }
    Json msg = {{"role", "user"}, {"content", ss(text)}};
    if (records.is_array() && !records.empty()) msg["attachments"] = records;
    if (!conv->messages.is_array()) conv->messages = Json::array();
    conv->messages.push_back(msg);
    emit user_record_added(conv_id);
    save();
    if (conv->messages.size() == 1) {
        const QString title = first_message_title(text, records, qtr("chat.start_recording"));
        conv->title = ss(title);
        save();
        emit title_changed(conv_id, title);
    }
    _start_worker(conv_id, msg);
}

void ChatSession::_on_upload_failed(const QString& conv_id, const QString& message) {
    state(conv_id).is_sending = false;
    emit preparation_failed(conv_id, message);
    _note_turn_end();
}

bool ChatSession::continue_turn(const QString& conv_id) {
    _ConvState& st = state(conv_id);
    if (st.is_sending || st.is_cancelling) return false;
    st.is_sending = true;
    if (!_start_worker(conv_id, std::nullopt)) {
        st.is_sending = false;
        _note_turn_end();
    }
    return true;
}

// ---- workers -----------------------------------------------------------------------------------

bool ChatSession::_start_worker(const QString& conv_id, const std::optional<Json>& new_user_msg) {
    std::shared_ptr<Conversation> conv = find(conv_id);
    if (!conv) return false;
    _ConvState& st = state(conv_id);
    Json copy = Json::array();
    if (conv->messages.is_array())
        for (const Json& m : conv->messages) copy.push_back(m);
    st.pending_tool_calls = Json::array();
    st.pending_text.clear();
    st.is_cancelling = false;
    st.was_cancelled = false;
    emit turn_starting(conv_id, new_user_msg.has_value());
    auto* worker = new ChatWorker(copy, qs(conv->mode), this, conv_id, conv->history_keeper, new_user_msg);
    state(conv_id).worker = worker;
    _connect_worker(worker);
    _live_workers.insert(worker);
    worker->start();
    return true;
}

void ChatSession::_connect_worker(ChatWorker* w) {
    connect(w, &ChatWorker::token_received, this, &ChatSession::_on_token);
    connect(w, &ChatWorker::tool_call_start, this, &ChatSession::_on_tool_start);
    connect(w, &ChatWorker::tool_call_input, this, &ChatSession::_on_tool_input);
    connect(w, &ChatWorker::tool_call_done, this, &ChatSession::_on_tool_done);
    connect(w, &ChatWorker::tool_progress, this, &ChatSession::_on_tool_progress);
    connect(w, &ChatWorker::tool_result_ready, this, &ChatSession::_on_tool_result);
    connect(w, &ChatWorker::response_done, this, &ChatSession::_on_response_done);
    connect(w, &ChatWorker::error_occurred, this, &ChatSession::_on_error);
    connect(w, &ChatWorker::stream_finished, this, &ChatSession::_on_stream_finished);
    connect(w, &ChatWorker::cancelled, this, &ChatSession::_on_cancelled);
    connect(w, &ChatWorker::desk_control_active, this, &ChatSession::_on_dc_active);
    connect(w, &ChatWorker::desk_control_inactive, this, &ChatSession::_on_dc_inactive);
    // The worker waits until the view made the overlay click-through.
    connect(w, &ChatWorker::mouse_action_active, this, &ChatSession::_on_mouse_action_active,
            Qt::BlockingQueuedConnection);
    connect(w, &ChatWorker::mouse_action_inactive, this, &ChatSession::_on_mouse_action_inactive,
            Qt::BlockingQueuedConnection);
    // A finished thread is deleted once its last queued signals were handled.
    connect(w, &QThread::finished, this, [this, w] { _retire_worker(w); });
}

void ChatSession::_retire_worker(ChatWorker* w) {
    _orphaned_workers.erase(w);
    for (auto it = _conv_state.begin(); it != _conv_state.end(); ++it)
        if (it->worker == w) it->worker = nullptr;
    w->deleteLater();
    _live_workers.erase(w);
    _note_turn_end();
}

bool ChatSession::has_running_turns() const {
    if (!_live_workers.empty()) return true;
    for (auto it = _conv_state.constBegin(); it != _conv_state.constEnd(); ++it)
        if (it->is_sending) return true;
    return false;
}

void ChatSession::_note_turn_end() {
    if (!has_running_turns()) emit turns_ended();
}

ChatWorker* ChatSession::_slot_resolve(QString* conv_id) {
    auto* w = qobject_cast<ChatWorker*>(sender());
    if (!w) return nullptr;
    // A stopped worker's reports can still be queued: cutting its
    // connections does not take back calls already posted, and sender()
    // names it again once any connection from it exists. They are dropped,
    // as are late ones of an earlier worker once another turn of the same
    // conversation runs.
    if (_orphaned_workers.count(w)) return nullptr;
    const _ConvState& st = _conv_state[w->conv_id];
    if (st.worker && st.worker != w) return nullptr;
    *conv_id = w->conv_id;
    return w;
}

// ---- stop ----------------------------------------------------------------------------------------

bool ChatSession::stop(const QString& conv_id) {
    _ConvState& st = state(conv_id);
    if (!st.is_sending || !st.worker || st.is_cancelling) return false;
    st.is_cancelling = true;
    ChatWorker* w = st.worker;
    w->stop();
    // An outside task of this turn ends now, as cancelled (its record goes
    // out once the window shows the stop): an answer or error the worker
    // queued before the stop arrives afterwards and changes nothing.
    if (auto* watch = w->findChild<McpTaskWatch*>(QString(), Qt::FindDirectChildrenOnly))
        watch->finish("partial", std::string("Task was cancelled"));
    QObject::disconnect(w, nullptr, nullptr, nullptr);  // nothing it emits from now on reaches anyone
    _orphaned_workers.insert(w);
    auto release = [this, w, p = QPointer<ChatWorker>(w)] {
        if (!p || !_live_workers.count(w)) return;
        _orphaned_workers.erase(p.data());
        p->deleteLater();
        _live_workers.erase(w);
        _note_turn_end();
    };
    connect(w, &QThread::finished, this, release);
    // A thread that ended before the new connection was made reports no
    // end any more: it is released after what it queued was handled.
    if (w->isFinished()) QMetaObject::invokeMethod(this, release, Qt::QueuedConnection);
    _apply_cancel(conv_id, st);
    return true;
}

void ChatSession::_on_cancelled() {
    QString conv;
    if (!_slot_resolve(&conv)) return;
    _ConvState& st = _conv_state[conv];
    if (!st.worker) {
        st.is_cancelling = false;
        return;
    }
    _apply_cancel(conv, st);
}

void ChatSession::_apply_cancel(const QString& conv_id, _ConvState& st) {
    std::shared_ptr<Conversation> conv = find(conv_id);
    if (conv && conv->history_keeper) {
        try {
            conv->history_keeper->close_dangling_tool_calls();
        } catch (const std::exception& e) {
            // The stop still applies; the next turn repairs what remains.
            diag::console_line(std::string("[ChatWidget] history not repaired after a stop: ") + e.what());
        }
    }
    _write_pending_round(conv_id, st, true);
    save();
    st.pending_text.clear();
    st.pending_tool_calls = Json::array();
    st.is_sending = false;
    st.is_cancelling = false;
    st.was_cancelled = true;
    st.worker = nullptr;
    // The stopped turn drives the desktop no more, and its pointer action
    // ended with it: the worker's own reports of that are cut or dropped.
    if (_dc_active_convs.remove(conv_id)) emit desk_control_changed(conv_id, false);
    if (_pointer_convs.remove(conv_id) && _pointer_convs.isEmpty()) emit mouse_action_changed(false);
    emit turn_stopped(conv_id);
}

void ChatSession::shutdown_workers() {
    for (auto it = _conv_state.begin(); it != _conv_state.end(); ++it)
        if (it->worker && it->worker->isRunning()) it->worker->stop();
}

void ChatSession::stop_conversation(const QString& conv_id) {
    auto it = _conv_state.find(conv_id);
    if (it == _conv_state.end() || !it->worker || !it->worker->isRunning()) return;
    // Not disconnected: the worker winds down and reports its end, so an
    // outside task of that conversation still gets its answer.
    it->worker->stop();
}

// ---- records ----------------------------------------------------------------------------------

void ChatSession::_append_record(const QString& conv_id, Json record) {
    std::shared_ptr<Conversation> conv = find(conv_id);
    if (!conv) return;  // deleted meanwhile: nothing is written
    if (!conv->messages.is_array()) conv->messages = Json::array();
    conv->messages.push_back(std::move(record));
}

void ChatSession::_write_pending_round(const QString& conv_id, _ConvState& st, bool stopped) {
    if (st.pending_tool_calls.empty()) return;
    Json calls = Json::array();
    for (Json c : st.pending_tool_calls) {
        if (stopped && c["result"].is_null()) {
            c["result"] = zephra::tr("tool.stopped");
            // It never finished: its chip shows the failed mark, also when
            // the conversation is drawn again.
            c["failed"] = true;
        }
        calls.push_back(std::move(c));
    }
    const std::string text = stopped ? std::string() : ss(st.pending_text.trimmed());
    st.pending_tool_calls = Json::array();
    st.pending_text.clear();
    if (!find(conv_id)) return;
    _append_record(conv_id, Json{{"role", "assistant"}, {"content", text}, {"tool_calls", calls}});
    save();
}

}  // namespace zephra
