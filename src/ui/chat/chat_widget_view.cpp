// Showing conversations: a stored display list drawn again, the running
// turn of a conversation replayed from its state, and the input gating.

#include "ui/chat/chat_widget.h"

#include <QElapsedTimer>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

#include "app/data/storage.h"
#include "app/i18n/i18n.h"
#include "ui/chat/chat_widget_input.h"
#include "ui/chat/chat_widget_p.h"
#include "ui/chat/message_widget.h"
#include "ui/overlays/desk_control_overlay.h"
#include "ui/overlays/todo_overlay.h"

namespace zephra::ui {

using namespace chat_rows;

// ---- conversations ------------------------------------------------------------------------------

void ChatWidget::bind(ConversationStore* store, const QString&) { session_->bind(store); }

void ChatWidget::set_todo_overlay(TodoOverlay* overlay) {
    todo_ = overlay;
    if (!overlay) return;
    connect(overlay, &TodoOverlay::pause_requested, this, &ChatWidget::_on_cancel_clicked);
    connect(overlay, &TodoOverlay::resume_requested, this, &ChatWidget::_continue_after_cancel);
}

void ChatWidget::set_desk_control_overlay(DeskControlOverlay* overlay) { strip_ = overlay; }

bool ChatWidget::_is_displayed(const QString& conv_id) const { return current_ && qs(current_->id) == conv_id; }

std::shared_ptr<Conversation> ChatWidget::_find(const QString& conv_id) const { return session_->find(conv_id); }

void ChatWidget::_drop_row_refs(_ConvRows& st) {
    st.current_bubble = nullptr;
    st.current_tool_widget = nullptr;
    st.streaming_assistant_bubbles.clear();
    st.assistant_group_items.clear();
    st.assistant_group_footer = nullptr;
    st.cancelled_notice = nullptr;
}

void ChatWidget::_apply_conv_mode() {
    mode_ = current_ ? qs(current_->mode) : QStringLiteral("task");
    const bool locked = !current_ || (current_->messages.is_array() && !current_->messages.empty());
    input_->set_teach_state(mode_ == QLatin1String("teach"), locked);
}

void ChatWidget::load_conversation(const std::shared_ptr<Conversation>& conv) { _load_conversation(conv, true); }

void ChatWidget::_load_conversation(const std::shared_ptr<Conversation>& conv, bool place_overlay) {
    if (current_) _drop_row_refs(conv_rows_[qs(current_->id)]);
    current_ = conv;
    _apply_conv_mode();
    _clear_messages();
    const QString id = conv ? qs(conv->id) : QString();
    if (todo_ && place_overlay) {
        todo_->set_conversation(id);
        if (session_->dc_active_convs().contains(id)) {
            todo_->activate();
        } else {
            todo_->hide();
        }
    }
    _auto_scroll = true;
    if (conv && conv->messages.is_array()) {
        // The newest screenful now, cut where a question starts so that no
        // answer group is split; the rest follows in slices. A screenful is
        // the newest records whose rough height fills the visible column half
        // again (at most 24 records): every row drawn here is laid out before
        // the first paint.
        const Json& all = conv->messages;
        constexpr std::size_t kFirstRows = 24;
        const int visible = scroll_->isVisible() ? scroll_->viewport()->height()
                                                 : height() - input_bar_->sizeHint().height();
        const int budget = std::max(visible, 300) * 3 / 2;
        const int row_width = std::max(scroll_->isVisible() ? scroll_->viewport()->width() : width(), 200) - 90;
        const std::size_t lowest = all.size() > kFirstRows ? all.size() - kFirstRows : 0;
        std::size_t cut = all.size();
        int filled = 0;
        while (cut > lowest) {
            --cut;
            filled += rough_row_height(all[cut], row_width);
            if (filled >= budget && str_of(all[cut], "role") == QLatin1String("user")) break;
        }
        while (cut > 0 && str_of(all[cut], "role") != QLatin1String("user")) --cut;
        if (cut == 0) {
            _draw_display_list(all);
        } else {
            _draw_display_list(Json(all.begin() + static_cast<std::ptrdiff_t>(cut), all.end()));
            older_rows_ = Json(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(cut));
            const quint64 generation = _open_generation;
            QTimer::singleShot(0, this, [this, generation] { _draw_older_rows(generation); });
        }
    }
    _render_pending_for_current();
    if (conv) {
        _ConvRows& st = conv_rows_[id];
        if (!session_->state(id).is_sending) _finalize_assistant_group();
        // What went wrong while the conversation was not on screen.
        if (st.unseen_rate_limit) {
            st.unseen_rate_limit = false;
            if (show_rate_limit_dialog) {
                QTimer::singleShot(0, this, [this] {
                    if (show_rate_limit_dialog) show_rate_limit_dialog();
                });
            }
        }
        if (!st.unseen_notice.isEmpty()) {
            _add_system_message(st.unseen_notice, true);
            st.unseen_notice.clear();
        }
    }
    _auto_scroll = true;
    _scroll_to_bottom(true);
    _refresh_input_enabled();
    _update_empty_state();
}

void ChatWidget::clear_for_new(const std::shared_ptr<Conversation>& conv) {
    if (current_) _drop_row_refs(conv_rows_[qs(current_->id)]);
    current_ = conv;
    _apply_conv_mode();
    _clear_messages();
    if (todo_) {
        todo_->set_conversation(conv ? qs(conv->id) : QString());
        todo_->hide();
    }
    _refresh_input_enabled();
    _update_empty_state();
}

void ChatWidget::_draw_display_list(const Json& messages) {
    if (!messages.is_array()) return;
    QString last_role;
    for (const Json& rec : messages) {
        const QString role = str_of(rec, "role");
        if (role != QLatin1String("user") && role != QLatin1String("assistant")) continue;
        const QString text = content_text(rec);
        if (role == QLatin1String("assistant")) {
            bool first = last_role != QLatin1String("assistant");
            const Json calls = rec.is_object() && rec.contains("tool_calls") && rec["tool_calls"].is_array()
                                   ? rec["tool_calls"]
                                   : Json::array();
            const Json legacy = rec.is_object() && rec.contains("computer_calls") && rec["computer_calls"].is_array()
                                    ? rec["computer_calls"]
                                    : Json::array();
            if (!calls.empty() || !legacy.empty()) {
                if (!is_blank(text)) {
                    _add_bubble(role, text, first);
                    first = false;
                }
                auto* row = new ToolCallWidget(first);
                for (const Json& c : calls) {
                    const QString id = str_of(c, "id");
                    const QString name = str_of(c, "name", QStringLiteral("?"));
                    const QString input = str_of(c, "input");
                    if (!dev_mode_ && name == QLatin1String("screen_errand")) {
                        _render_screen_errand_history_chips(row, id, input);
                        continue;
                    }
                    row->add_tool_call(name, id);
                    if (!input.isEmpty()) row->update_tool_input(id, input);
                    const QString result = str_of(c, "result");
                    if (!result.isEmpty()) row->update_tool_result(id, name, result, call_failed(c));
                }
                for (const Json& c : legacy) {
                    const QString id = str_of(c, "call_id");
                    const Json step = c.is_object() && c.contains("step") ? c["step"] : Json("?");
                    const QString step_text = step.is_string() ? qs(step.get<std::string>()) : qs(utils::dump_text(step));
                    row->add_tool_call(QStringLiteral("desk_control"), id);
                    const QString actions = str_of(c, "actions");
                    if (!actions.isEmpty())
                        row->update_tool_input(id, qs(utils::dump_text(Json{{"step", step}, {"actions", ss(actions)}})));
                    row->update_tool_result(id, QStringLiteral("desk_control"),
                                            qtr("chat.computer_step_done", {{"step", step_text}}));
                }
                _insert_message_row(row);
                _register_assistant_item(row);
                last_role = role;
                continue;
            }
            if (is_blank(text)) continue;
            _add_bubble(role, text, first);
            last_role = role;
            continue;
        }
        const Json atts = rec.is_object() && rec.contains("attachments") ? rec["attachments"] : Json();
        _add_bubble(role, text, false, atts);
        last_role = role;
    }
}

void ChatWidget::_draw_older_rows(quint64 generation) {
    if (generation != _open_generation || !current_ || !older_rows_.is_array() || older_rows_.empty()) return;
    // One slice: whole question-and-answer groups, newest first, until a frame's
    // worth of time is spent; each is inserted above what is already drawn.
    _ConvRows& st = conv_rows_[qs(current_->id)];
    QElapsedTimer clock;
    clock.start();
    QScrollBar* bar = scroll_->verticalScrollBar();
    const bool at_bottom = _auto_scroll;
    const int from_bottom = bar->maximum() - bar->value();
    do {
        std::size_t start = older_rows_.size() - 1;
        while (start > 0 && str_of(older_rows_[start], "role") != QLatin1String("user")) --start;
        const Json group(older_rows_.begin() + static_cast<std::ptrdiff_t>(start), older_rows_.end());
        older_rows_.erase(older_rows_.begin() + static_cast<std::ptrdiff_t>(start), older_rows_.end());
        // The open answer group of the newest rows stays the conversation's own.
        const QList<QPointer<QWidget>> own_items = st.assistant_group_items;
        const QPointer<AssistantGroupFooter> own_footer = st.assistant_group_footer;
        st.assistant_group_items.clear();
        st.assistant_group_footer = nullptr;
        insert_at_ = 0;
        _draw_display_list(group);
        _finalize_assistant_group();
        insert_at_ = -1;
        st.assistant_group_items = own_items;
        st.assistant_group_footer = own_footer;
    } while (!older_rows_.empty() && clock.elapsed() < 8);
    if (!at_bottom) {
        // Keep the reader's place while rows grow above it.
        QPointer<QScrollBar> guard = bar;
        QTimer::singleShot(0, this, [guard, from_bottom] {
            if (guard) guard->setValue(guard->maximum() - from_bottom);
        });
    }
    if (!older_rows_.empty())
        QTimer::singleShot(0, this, [this, generation] { _draw_older_rows(generation); });
}

void ChatWidget::_render_pending_for_current() {
    if (!current_) return;
    const QString id = qs(current_->id);
    const _ConvState& turn = session_->state(id);
    _ConvRows& st = conv_rows_[id];
    bool drew = false;
    if (!turn.pending_tool_calls.empty()) {
        auto* row = new ToolCallWidget(!st.shown_avatar);
        st.shown_avatar = true;
        st.current_tool_widget = row;
        for (const Json& c : turn.pending_tool_calls) {
            const QString cid = str_of(c, "id");
            const QString name = str_of(c, "name", QStringLiteral("?"));
            const QString input = str_of(c, "input");
            if (!dev_mode_ && name == QLatin1String("screen_errand")) {
                _render_screen_errand_history_chips(row, cid, input);
                continue;
            }
            row->add_tool_call(name, cid);
            if (!input.isEmpty()) row->update_tool_input(cid, input);
            if (c.contains("result") && !c["result"].is_null())
                row->update_tool_result(cid, name, str_of(c, "result"), call_failed(c));
        }
        _insert_message_row(row);
        _register_assistant_item(row);
        drew = true;
    }
    if (!turn.pending_text.isEmpty()) {
        auto* bubble = new MessageBubble(QStringLiteral("assistant"), QString(), !st.shown_avatar);
        _insert_message_row(bubble);
        _register_assistant_item(bubble);
        bubble->append_stream_text(turn.pending_text);
        st.streaming_assistant_bubbles.append(bubble);
        st.shown_avatar = true;
        st.current_bubble = bubble;
        drew = true;
    }
    if (turn.is_sending && !turn.is_cancelling && !drew) _show_loading();
}

void ChatWidget::_show_error_notice(const QString& message) {
    _add_system_message(qtr("chat.error", {{"err", message}}), true);
}

// ---- input gating ------------------------------------------------------------------------------------

void ChatWidget::_refresh_input_enabled() {
    const bool processing = attachments_->has_processing();
    _ConvState none;
    const _ConvState& st = current_ ? session_->state(qs(current_->id)) : none;
    input_->setEnabled(true);
    if (st.is_sending) {
        input_->set_button_mode(QStringLiteral("stop"));
        input_->set_can_send(!st.is_cancelling);
    } else if (st.was_cancelled) {
        input_->set_button_mode(QStringLiteral("continue"));
        input_->set_can_send(!processing);
    } else {
        input_->set_button_mode(QStringLiteral("send"));
        input_->set_can_send(!processing);
    }
}

void ChatWidget::_set_sending(bool flag) {
    if (!current_) return;
    session_->state(qs(current_->id)).is_sending = flag;
    _refresh_input_enabled();
    if (!flag) input_->setFocus();
}


}  // namespace zephra::ui
