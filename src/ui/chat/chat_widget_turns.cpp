// The column's side of a turn: the user's send, stop and continue go to the
// chat session; what the session reports is drawn when it concerns the
// displayed conversation.

#include "ui/chat/chat_widget.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QTimer>
#include <QVBoxLayout>

#include "app/chat/chat_worker.h"
#include "app/data/storage.h"
#include "app/i18n/i18n.h"
#include "app/net/net_toolbox.h"
#include "ui/chat/chat_widget_input.h"
#include "ui/chat/chat_widget_p.h"
#include "ui/chat/message_widget.h"
#include "ui/overlays/desk_control_overlay.h"
#include "ui/overlays/todo_overlay.h"

namespace zephra::ui {

using namespace chat_rows;

void ChatWidget::_connect_session() {
    ChatSession* s = session_;
    connect(s, &ChatSession::title_changed, this, &ChatWidget::title_changed);
    connect(s, &ChatSession::send_accepted, this, &ChatWidget::_on_send_accepted);
    connect(s, &ChatSession::user_record_added, this, &ChatWidget::_on_user_record);
    connect(s, &ChatSession::turn_starting, this, &ChatWidget::_on_turn_starting);
    connect(s, &ChatSession::token, this, &ChatWidget::_on_token);
    connect(s, &ChatSession::tool_started, this, &ChatWidget::_on_tool_start);
    connect(s, &ChatSession::tool_input, this, &ChatWidget::_on_tool_input);
    connect(s, &ChatSession::tool_done, this, &ChatWidget::_on_tool_done);
    connect(s, &ChatSession::tool_progress, this, &ChatWidget::_on_tool_progress);
    connect(s, &ChatSession::tool_result, this, &ChatWidget::_on_tool_result);
    connect(s, &ChatSession::turn_error, this, &ChatWidget::_on_error);
    connect(s, &ChatSession::turn_finished, this, &ChatWidget::_on_stream_finished);
    connect(s, &ChatSession::turn_stopped, this, &ChatWidget::_on_stopped);
    connect(s, &ChatSession::preparation_failed, this, &ChatWidget::_on_upload_failed);
    connect(s, &ChatSession::desk_control_changed, this, &ChatWidget::_on_dc_changed);
    connect(s, &ChatSession::mouse_action_changed, this, &ChatWidget::_on_mouse_action);
    connect(s, &ChatSession::mcp_task_turn, this, &ChatWidget::_on_mcp_turn);
    connect(s, &ChatSession::mcp_task_not_started, this, &ChatWidget::_on_mcp_not_started);
}

// ---- attachments ----------------------------------------------------------------------------------------

void ChatWidget::_on_attach_image() {
    const QStringList paths =
        QFileDialog::getOpenFileNames(this, qtr("chat.choose_image_title"), QString(), qtr("chat.image_filter"));
    for (const QString& p : paths) {
        if (!QFileInfo(p).isFile()) continue;
        attachments_->add(std::make_shared<Attachment>(Attachment{"image", p, QFileInfo(p).fileName()}));
    }
}

void ChatWidget::_on_image_pasted(const QString& path) {
    if (path.isEmpty() || !QFileInfo(path).isFile()) {
        remove_pasted_image(path);
        return;
    }
    AttachmentChip* chip = attachments_->add(
        std::make_shared<Attachment>(Attachment{"image", path, QStringLiteral("pasted-") + QFileInfo(path).fileName()}));
    // A pasted picture discarded from the strip may hold a private screenshot.
    connect(chip, &AttachmentChip::removed, this, [](const AttachmentPtr& a) { remove_pasted_image(a->path); });
}

void ChatWidget::_release_pasted_files(const QList<AttachmentSnapshot>& snapshot) {
    for (const AttachmentSnapshot& a : snapshot)
        if (a.type == QLatin1String("image")) remove_pasted_image(a.path);
}

// ---- send, stop, continue ------------------------------------------------------------------------------

void ChatWidget::_on_send() {
    if (attachments_->has_processing()) return;
    if (current_ && state(qs(current_->id)).is_sending) return;
    const QString text = input_->text().trimmed();
    const QList<AttachmentPtr> atts = attachments_->attachments();
    if (text.isEmpty() && atts.isEmpty()) {
        if (current_) {
            const _ConvState& st = state(qs(current_->id));
            if (st.was_cancelled && !st.is_cancelling) _continue_after_cancel();
        }
        return;
    }
    if (!current_) return;
    const QString conv_id = qs(current_->id);
    _auto_scroll = true;
    if (todo_) todo_->reset();
    QList<AttachmentSnapshot> snapshot;
    for (const AttachmentPtr& a : atts) snapshot << AttachmentSnapshot{a->type, a->path, a->display_name(), a->duration};
    input_->clear();
    attachments_->clear();
    _set_sending(true);
    QPointer<ChatWidget> self(this);
    session_->send(conv_id, text, snapshot, [self, snapshot] {
        if (self) self->_release_pasted_files(snapshot);
    });
}

void ChatWidget::_on_send_accepted(const QString& conv_id, const QString& text, const Json& described) {
    if (!_is_displayed(conv_id)) return;
    _add_bubble(QStringLiteral("user"), text, false, described);
    _show_loading();
    _update_empty_state();
}

void ChatWidget::_on_upload_failed(const QString& conv_id, const QString& message) {
    if (_is_displayed(conv_id)) {
        _hide_loading();
        _show_error_notice(message);
        _refresh_input_enabled();
        input_->setFocus();
    } else {
        conv_rows_[conv_id].unseen_notice = message;  // shown when the conversation is displayed
    }
}

void ChatWidget::_on_cancel_clicked() {
    if (!current_) return;
    session_->stop(qs(current_->id));
}

void ChatWidget::_continue_after_cancel() {
    if (!current_) return;
    const QString id = qs(current_->id);
    const _ConvState& st = state(id);
    if (st.is_sending || st.is_cancelling || attachments_->has_processing()) return;
    input_->clear();
    _auto_scroll = true;
    if (todo_) todo_->reset();
    _show_loading();
    session_->continue_turn(id);
    _refresh_input_enabled();
}

void ChatWidget::shutdown_workers() { session_->shutdown_workers(); }

void ChatWidget::stop_conversation(const QString& conv_id) { session_->stop_conversation(conv_id); }

QString ChatWidget::current_id() const { return current_ ? qs(current_->id) : QString(); }

ChatWorker* ChatWidget::worker_for(const QString& conv_id) const { return session_->worker_for(conv_id); }

void ChatWidget::start_mcp_task(const std::shared_ptr<Conversation>& conv, const QString& task,
                                const QString& context, mcp::TaskSlotPtr slot) {
    if (conv) clear_for_new(conv);
    session_->start_mcp_task(conv, task, context, std::move(slot));
}

void ChatWidget::_on_mcp_turn(const QString& conv_id) {
    if (!_is_displayed(conv_id)) {
        if (auto conv = _find(conv_id)) load_conversation(conv);
    }
    if (!_is_displayed(conv_id)) return;
    _show_loading();
    _refresh_input_enabled();
}

void ChatWidget::_on_mcp_not_started(const QString& conv_id) {
    if (!_is_displayed(conv_id)) return;
    _hide_loading();
    _refresh_input_enabled();
    input_->setFocus();
}

void ChatWidget::_on_teach_toggled(bool want_teach) {
    if (!current_ || (current_->messages.is_array() && !current_->messages.empty())) return;
    const QString id = qs(current_->id);
    current_->mode = want_teach ? "teach" : "task";
    session_->save();
    _apply_conv_mode();
    emit title_changed(id, qs(current_->title));
}

// ---- the session's reports ----------------------------------------------------------------------------

void ChatWidget::_on_user_record(const QString& conv_id) {
    if (_is_displayed(conv_id)) _apply_conv_mode();
}

void ChatWidget::_remove_cancelled_notice(_ConvRows& rows) {
    if (!rows.cancelled_notice) return;
    messages_->removeWidget(rows.cancelled_notice);
    rows.cancelled_notice->hide();
    rows.cancelled_notice->setParent(nullptr);
    rows.cancelled_notice->deleteLater();
    rows.cancelled_notice = nullptr;
}

void ChatWidget::_on_turn_starting(const QString& conv_id, bool fresh) {
    _ConvRows& rows = conv_rows_[conv_id];
    _remove_cancelled_notice(rows);
    rows.current_bubble = nullptr;
    rows.current_tool_widget = nullptr;
    rows.streaming_assistant_bubbles.clear();
    rows.shown_avatar = false;
    if (todo_ && _is_displayed(conv_id)) {
        if (fresh) {
            todo_->start_turn();
        } else {
            todo_->resume_turn();
        }
    }
}

void ChatWidget::_on_token(const QString& conv_id, const QString& chunk) {
    if (!_is_displayed(conv_id)) return;
    _ConvRows& st = conv_rows_[conv_id];
    _hide_loading();
    if (!st.current_bubble) {
        auto* bubble = new MessageBubble(QStringLiteral("assistant"), QString(), !st.shown_avatar);
        _insert_message_row(bubble);
        _register_assistant_item(bubble);
        st.streaming_assistant_bubbles.append(bubble);
        st.shown_avatar = true;
        st.current_bubble = bubble;
    }
    st.current_bubble->append_stream_text(chunk);
    if (todo_) todo_->append_activity_text(chunk);
    _scroll_to_bottom();
}

ToolCallWidget* ChatWidget::_ensure_tool_row(const QString&, _ConvRows& st) {
    if (!st.current_tool_widget) {
        auto* row = new ToolCallWidget(!st.shown_avatar);
        st.shown_avatar = true;
        _insert_message_row(row);
        _register_assistant_item(row);
        st.current_tool_widget = row;
    }
    return st.current_tool_widget;
}

void ChatWidget::_on_tool_start(const QString& conv, const QString& name, const QString& id) {
    if (!_is_displayed(conv)) return;
    _ConvRows& st = conv_rows_[conv];
    _hide_loading();
    ToolCallWidget* row = _ensure_tool_row(conv, st);
    const bool hidden = !dev_mode_ && name == QLatin1String("screen_errand");
    if (!hidden) {
        row->add_tool_call(name, id);
        if (todo_) todo_->append_tool_pending(id, name);
    }
    st.current_bubble = nullptr;  // text after the call starts a new row
    _scroll_to_bottom();
}

void ChatWidget::_on_tool_input(const QString& conv, const QString& id, const QString& partial) {
    if (!_is_displayed(conv)) return;
    _ConvRows& st = conv_rows_[conv];
    if (st.current_tool_widget) st.current_tool_widget->update_tool_input(id, partial);
}

void ChatWidget::_on_tool_done(const QString& conv, const QString& id, const QString& name, const QString& input) {
    const bool hidden = !dev_mode_ && name == QLatin1String("screen_errand");
    if (!_is_displayed(conv) || hidden) return;
    _ConvRows& st = conv_rows_[conv];
    if (st.current_tool_widget) {
        st.current_tool_widget->update_tool_input(id, input);
        st.current_tool_widget->mark_tool_running(id);
    }
    if (todo_) todo_->finalize_tool_pending(id, name, input);
}

void ChatWidget::_on_tool_progress(const QString& conv, const QString& id, const QString& name, const Json& event) {
    if (name == QLatin1String("screen_errand") && event.is_object()) {
        _handle_screen_errand_event(conv, id, event);
        return;
    }
    if (!_is_displayed(conv)) return;
    _ConvRows& st = conv_rows_[conv];
    if (!st.current_tool_widget) return;
    const QString line = _format_progress_event(event);
    if (line.isEmpty()) return;
    st.current_tool_widget->append_tool_progress(id, line);
    _scroll_to_bottom();
}

void ChatWidget::_on_tool_result(const QString& conv, const QString& id, const QString& name, const QString& result,
                                 bool round_written, bool failed) {
    _ConvRows& st = conv_rows_[conv];
    const bool displayed = _is_displayed(conv);
    if (displayed && st.current_tool_widget) {
        st.current_tool_widget->update_tool_result(id, name, result, failed);
        _scroll_to_bottom();
    }
    if (displayed && todo_) {
        todo_->commit_activity();
        if (name == QLatin1String("desk_control")) todo_->set_passthrough(false);
    }
    if (displayed && todo_ && name == QLatin1String("checklist_save")) todo_->update_todos();
    if (!round_written) return;
    st.current_tool_widget = nullptr;
    const _ConvState& turn = state(conv);
    if (displayed && turn.is_sending && !turn.is_cancelling) _show_loading();
}

void ChatWidget::_on_error(const QString& conv, const QString& message, bool from_worker) {
    const bool rate = zephra::is_rate_limit_user_message(ss(message));
    auto show = [this, rate, &message] {
        if (rate && show_rate_limit_dialog) {
            show_rate_limit_dialog();
        } else {
            _show_error_notice(message);
        }
    };
    if (!from_worker) {
        show();
        return;
    }
    _ConvRows& st = conv_rows_[conv];
    if (_is_displayed(conv)) {
        _hide_loading();
        show();
        _refresh_input_enabled();
    } else if (rate && show_rate_limit_dialog) {
        st.unseen_rate_limit = true;
    } else {
        // Kept until the conversation is shown again.
        st.unseen_notice = qtr("chat.error", {{"err", message}});
    }
}

void ChatWidget::_on_stream_finished(const QString& conv) {
    _ConvRows& st = conv_rows_[conv];
    st.errand_mouse_step = false;  // an ended turn is in no script step
    st.current_bubble = nullptr;
    st.current_tool_widget = nullptr;
    const bool displayed = _is_displayed(conv);
    if (displayed) {
        _hide_loading();
        for (const QPointer<MessageBubble>& b : st.streaming_assistant_bubbles)
            if (b) b->finalize_markdown_render();
        _finalize_assistant_group();
    }
    st.streaming_assistant_bubbles.clear();
    st.shown_avatar = false;
    if (displayed) {
        _refresh_input_enabled();
        input_->setFocus();
        emit task_finished();
        if (todo_ && todo_->isVisible()) todo_->finish();
    }
}

void ChatWidget::_on_stopped(const QString& conv_id) {
    _ConvRows& st = conv_rows_[conv_id];
    st.current_bubble = nullptr;
    st.current_tool_widget = nullptr;
    st.streaming_assistant_bubbles.clear();
    st.shown_avatar = false;
    const bool held_pointer = st.errand_mouse_step;
    st.errand_mouse_step = false;
    if (todo_) {
        todo_->truncate_uncommitted();
        // The stopped script's mouse step ended with it (its end is never
        // reported): the panel takes clicks again unless another turn is in
        // a pointer action.
        bool other_pointer = !session_->pointer_convs().isEmpty();
        for (const _ConvRows& rows : std::as_const(conv_rows_)) other_pointer = other_pointer || rows.errand_mouse_step;
        if (held_pointer && !other_pointer) todo_->set_passthrough(false);
    }
    if (_is_displayed(conv_id)) {
        // The stop has already ended the conversation's desktop control and
        // so placed the panel (hidden, or kept with its continue button
        // after a pause from it).
        _load_conversation(current_, false);
        conv_rows_[conv_id].cancelled_notice = _add_system_message(qtr("chat.stopped"));
        _refresh_input_enabled();
        input_->setFocus();
    }
}

// ---- desktop control ---------------------------------------------------------------------------------------

void ChatWidget::_on_dc_changed(const QString& conv, bool active) {
    if (active) {
        if (_is_displayed(conv)) _hide_loading();
        if (strip_) strip_->fade_in();
        if (todo_ && _is_displayed(conv)) todo_->activate();
    } else {
        if (dc_active_convs().isEmpty() && strip_) strip_->fade_out();
        if (todo_ && _is_displayed(conv)) todo_->deactivate();
    }
    _schedule_close_guard();
}

void ChatWidget::_schedule_close_guard() {
    QTimer::singleShot(0, this, [this] {
        QWidget* top = window();
        if (!top) return;
        const bool guarded = !dc_active_convs().isEmpty();
        // Offered by the main window (a slot or invokable method).
        if (top->metaObject()->indexOfMethod("set_desk_control_close_guard(bool)") < 0) return;
        QMetaObject::invokeMethod(top, "set_desk_control_close_guard", Qt::DirectConnection, Q_ARG(bool, guarded));
    });
}

void ChatWidget::_on_mouse_action(bool active) {
    if (todo_) todo_->set_passthrough(active);
}

// ---- GUI-script steps ------------------------------------------------------------------------------------------

void ChatWidget::_handle_screen_errand_event(const QString& conv_id, const QString& call_id, const Json& event) {
    const QString type = str_of(event, "type");
    if (type == QLatin1String("screen_errand_started")) {
        if (_is_displayed(conv_id)) _hide_loading();
        if (todo_) todo_->append_screen_errand_header(call_id);
        return;
    }
    if (type == QLatin1String("screen_errand_step")) {
        const QString line = str_of(event, "line");
        const QString overlay_text = _format_screen_errand_line(line, dev_mode_);
        const int index = event.contains("index") && event["index"].is_number_integer() ? event["index"].get<int>() : 0;
        const bool mouse = event.contains("is_mouse") && utils::json_truthy(event["is_mouse"]);
        const QString phase = str_of(event, "phase");
        if (phase == QLatin1String("begin")) {
            if (mouse) conv_rows_[conv_id].errand_mouse_step = true;
            if (todo_) {
                todo_->append_screen_errand_step_pending(call_id, index, overlay_text);
                if (mouse) todo_->set_passthrough(true);
            }
            if (!dev_mode_ && _is_displayed(conv_id))
                _render_screen_errand_step_chip(conv_id, call_id, index, line, QStringLiteral("ok"));
        } else if (phase == QLatin1String("end")) {
            const QString status = str_of(event, "status", QStringLiteral("ok"));
            const QString error = str_of(event, "error");
            if (mouse) conv_rows_[conv_id].errand_mouse_step = false;
            if (todo_) {
                todo_->finalize_screen_errand_step(call_id, index, status, error);
                if (mouse) todo_->set_passthrough(false);
            }
            if (!dev_mode_ && _is_displayed(conv_id)) _finalize_screen_errand_step_status(call_id, index, status);
        }
        return;
    }
    if (type == QLatin1String("screen_errand_finished")) {
        conv_rows_[conv_id].errand_mouse_step = false;
        if (todo_) todo_->set_passthrough(false);
    }
}

void ChatWidget::_render_screen_errand_step_chip(const QString& conv_id, const QString& call_id, int index,
                                                 const QString& line, const QString& status) {
    _ConvRows& st = conv_rows_[conv_id];
    const QString text = _format_gui_action_chat_display(_screen_errand_action_name(line), line);
    if (!st.current_tool_widget) {
        _ensure_tool_row(conv_id, st);
        st.current_bubble = nullptr;
    }
    _gui_action_lines[{call_id, index}] = st.current_tool_widget->add_gui_action_line(text, status);
    _scroll_to_bottom();
}

void ChatWidget::_finalize_screen_errand_step_status(const QString& call_id, int index, const QString& status) {
    auto it = _gui_action_lines.find({call_id, index});
    if (it == _gui_action_lines.end()) return;
    QPointer<_GuiActionLine> line = it->second;
    _gui_action_lines.erase(it);
    if (line) line->set_status(status);
}

void ChatWidget::_render_screen_errand_history_chips(ToolCallWidget* row, const QString&, const QString& input) {
    for (const ScriptStep& s : _parse_screen_errand_script_steps(input))
        row->add_gui_action_line(_format_gui_action_chat_display(s.action, s.line), QStringLiteral("ok"));
}

}  // namespace zephra::ui
