#pragma once

// The chat column of the main window: shows one conversation at a time
// while turns of several conversations may run at once. The turn rules live
// in the column's ChatSession (app/chat/chat_session.h), which keeps each
// conversation's turn state and display list whatever is on screen; the
// column forwards the user's input to it and draws what its signals report
// for the displayed conversation. Switching back to a running conversation
// redraws what it gathered so far.

#include <QFrame>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "app/chat/attachment_prep.h"
#include "app/chat/chat_session.h"
#include "app/mcp/bridge.h"
#include "app/utils/json_text.h"
#include "ui/chat/attachment_widgets.h"
#include "ui/chat/message_widget.h"

class QLabel;
class QScrollArea;
class QVBoxLayout;
class QHBoxLayout;

namespace zephra {
class ChatWorker;
class ConversationStore;
struct Conversation;
}  // namespace zephra

namespace zephra::ui {

class AssistantGroupFooter;
class ChatLineEdit;
class DeskControlOverlay;
class MessageBubble;
class SystemMessage;
class ThinkingIndicator;
class TodoOverlay;
class ToolCallWidget;
class _GuiActionLine;

// ---- tool activity text ---------------------------------------------------------------

// Script action -> the verb shown in normal mode.
const std::map<QString, QString>& _SCREEN_ERRAND_NONDEV_NAME();
// Actions whose step line shows the verb only.
const QSet<QString>& _SCREEN_ERRAND_NO_PARAM();
QString _screen_errand_action_name(const QString& line);
QString _screen_errand_extract_args(const QString& line);
QString _format_gui_action_chat_display(const QString& action, const QString& line);
QString _format_screen_errand_line(const QString& line, bool dev_mode);
struct ScriptStep {
    QString verb, action, line;
};
std::vector<ScriptStep> _parse_screen_errand_script_steps(const QString& input);
QString _render_args_value(const QString& raw, int max_chars = 400);
QString _format_progress_event(const Json& event);

// ---- the chat area ---------------------------------------------------------------------------

// What the column shows of one conversation's turn: references to its rows
// (valid only while it is displayed) and what went wrong while it was not.
struct _ConvRows {
    bool shown_avatar = false;
    QPointer<MessageBubble> current_bubble;
    QPointer<ToolCallWidget> current_tool_widget;
    QList<QPointer<MessageBubble>> streaming_assistant_bubbles;
    QList<QPointer<QWidget>> assistant_group_items;
    QPointer<AssistantGroupFooter> assistant_group_footer;
    QPointer<SystemMessage> cancelled_notice;
    // An error of a turn that ended while the conversation was not shown;
    // shown (once) when it is displayed again.
    QString unseen_notice;
    bool unseen_rate_limit = false;
    // A mouse step of the turn's GUI script began and has not ended: the
    // checklist panel is click-through for it.
    bool errand_mouse_step = false;
};

class ChatWidget : public QFrame {
    Q_OBJECT
public:
    static constexpr int _INPUT_SIDE_PAD = 40;
    static constexpr double _INPUT_EMPTY_WIDTH_RATIO = 0.8;
    // A new row is scrolled into view this long after it was added, once
    // the layout has taken it in.
    static constexpr int kScrollDelayMs = 20;

    explicit ChatWidget(QWidget* parent = nullptr);
    ~ChatWidget() override;

    // Operations of the main window.
    void bind(ConversationStore* store, const QString& mode = QString());
    void load_conversation(const std::shared_ptr<Conversation>& conv);
    void clear_for_new(const std::shared_ptr<Conversation>& conv);
    void set_todo_overlay(TodoOverlay* overlay);
    void set_desk_control_overlay(DeskControlOverlay* overlay);
    void shutdown_workers();
    // Asks the running turn of one conversation to stop, without waiting (the
    // conversation is being deleted: its turn may still drive the desktop or
    // a shell).
    void stop_conversation(const QString& conv_id);
    // Runs a task handed in from outside as a turn of `conv` (new, stored and
    // selected); `slot` receives the task's result record.
    void start_mcp_task(const std::shared_ptr<Conversation>& conv, const QString& task, const QString& context,
                        mcp::TaskSlotPtr slot);

    // What tests and the main window look at.
    std::shared_ptr<Conversation> current_conversation() const { return current_; }
    QString current_id() const;
    ChatWorker* worker_for(const QString& conv_id) const;
    ChatLineEdit* input() const { return input_; }
    AttachmentBar* attachment_bar() const { return attachments_; }
    QScrollArea* scroll_area() const { return scroll_; }
    QLabel* empty_title() const { return empty_title_; }
    QWidget* input_center() const { return input_center_; }
    // The rows of the message list, top to bottom (without the stretch).
    QList<QWidget*> message_rows() const;
    ThinkingIndicator* loading_widget() const { return loading_; }
    ChatSession* session() const { return session_; }
    _ConvState& state(const QString& conv_id) { return session_->state(conv_id); }
    bool has_state(const QString& conv_id) const { return session_->has_state(conv_id); }
    const QSet<QString>& dc_active_convs() const { return session_->dc_active_convs(); }
    bool auto_scroll() const { return _auto_scroll; }
    int orphaned_worker_count() const { return session_->orphaned_worker_count(); }

    // Input bar handlers (public so the recorder and tests can drive them).
    void _on_send();
    void _on_cancel_clicked();
    void _continue_after_cancel();
    void _on_attach_image();
    void _on_image_pasted(const QString& path);
    void _on_teach_toggled(bool want_teach);
    // The record button; the recorder takes it over.
    std::function<void()> on_attach_recording;
    // A notice row in the conversation (the recording control's errors and
    // its time-limit note).
    void add_notice(const QString& text, bool is_error) { _add_system_message(text, is_error); }
    // Shows the rate-limit dialog over the window (the main window sets it);
    // without one the error notice is shown.
    std::function<void()> show_rate_limit_dialog;

    // Column helpers. The welcome layout stands while the displayed
    // conversation shows nothing: no record and no row.
    void _update_empty_state();
    void _sync_input_width();
    void _scroll_to_bottom(bool force = false);
    void _refresh_input_enabled();

signals:
    void title_changed(const QString& conv_id, const QString& title);
    void task_finished();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    friend class ChatWidgetTestAccess;

    // Column.
    void _build_column();
    bool _shows_nothing() const;  // of the displayed conversation
    void _insert_message_row(QWidget* widget);
    MessageBubble* _add_bubble(const QString& role, const QString& text, bool show_avatar = false,
                               const Json& attachments = Json());
    void _register_assistant_item(QWidget* row);
    void _finalize_assistant_group();
    void _close_assistant_group();
    void _add_attachment_row(const QString& role, const Json& attachments);
    SystemMessage* _add_system_message(const QString& text, bool is_error = false);
    void _clear_messages();
    void _show_loading();
    void _hide_loading();
    void _retranslate_ui(const QString& lang);
    void _on_scroll_value(int value);
    void _on_scroll_range(int min, int max);
    QString _combine_assistant_items(const QList<QPointer<QWidget>>& items) const;

    // Conversations.
    bool _is_displayed(const QString& conv_id) const;
    std::shared_ptr<Conversation> _find(const QString& conv_id) const;
    void _drop_row_refs(_ConvRows& rows);
    // Shows `conv`; `place_overlay` false leaves the checklist panel as it is
    // (the displayed conversation drawn again after a stop).
    void _load_conversation(const std::shared_ptr<Conversation>& conv, bool place_overlay);
    void _apply_conv_mode();
    void _draw_display_list(const Json& messages);
    void _draw_older_rows(quint64 generation);
    void _render_pending_for_current();
    void _show_error_notice(const QString& message);

    // Turns: the session's reports, drawn for the displayed conversation.
    void _connect_session();
    void _set_sending(bool flag);
    void _on_send_accepted(const QString& conv_id, const QString& text, const zephra::Json& described);
    void _on_upload_failed(const QString& conv_id, const QString& message);
    void _release_pasted_files(const QList<AttachmentSnapshot>& snapshot);
    void _remove_cancelled_notice(_ConvRows& rows);
    ToolCallWidget* _ensure_tool_row(const QString& conv_id, _ConvRows& rows);
    void _on_turn_starting(const QString& conv_id, bool fresh);
    void _on_user_record(const QString& conv_id);
    void _on_token(const QString& conv_id, const QString& chunk);
    void _on_tool_start(const QString& conv_id, const QString& name, const QString& id);
    void _on_tool_input(const QString& conv_id, const QString& id, const QString& partial);
    void _on_tool_done(const QString& conv_id, const QString& id, const QString& name, const QString& input);
    void _on_tool_progress(const QString& conv_id, const QString& id, const QString& name, const zephra::Json& event);
    void _on_tool_result(const QString& conv_id, const QString& id, const QString& name, const QString& result,
                         bool round_written, bool failed);
    void _on_error(const QString& conv_id, const QString& message, bool from_worker);
    void _on_stream_finished(const QString& conv_id);
    void _on_stopped(const QString& conv_id);
    void _on_dc_changed(const QString& conv_id, bool active);
    void _on_mouse_action(bool active);
    void _on_mcp_turn(const QString& conv_id);
    void _on_mcp_not_started(const QString& conv_id);
    void _schedule_close_guard();

    // Tool activity.
    void _handle_screen_errand_event(const QString& conv_id, const QString& call_id, const Json& event);
    void _render_screen_errand_step_chip(const QString& conv_id, const QString& call_id, int index,
                                         const QString& line, const QString& status);
    void _finalize_screen_errand_step_status(const QString& call_id, int index, const QString& status);
    static void _render_screen_errand_history_chips(ToolCallWidget* row, const QString& call_id,
                                                    const QString& input);

    ChatSession* session_ = nullptr;
    std::shared_ptr<Conversation> current_;
    QPointer<TodoOverlay> todo_;
    QPointer<DeskControlOverlay> strip_;
    QString mode_ = QStringLiteral("task");
    QHash<QString, _ConvRows> conv_rows_;
    bool dev_mode_ = false;
    std::map<std::pair<QString, int>, QPointer<_GuiActionLine>> _gui_action_lines;

    bool _auto_scroll = true;
    // Opening a long conversation: the newest rows are drawn at once, the older
    // ones above them in slices on later event-loop turns.
    int insert_at_ = -1;  // layout index for new rows; -1 = the end
    quint64 _open_generation = 0;
    Json older_rows_ = Json::array();  // still to draw, oldest first
    QPointer<ThinkingIndicator> loading_;
    QVBoxLayout* column_ = nullptr;
    QWidget* top_spacer_ = nullptr;
    QWidget* bottom_spacer_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    QWidget* messages_widget_ = nullptr;
    QVBoxLayout* messages_ = nullptr;
    QLabel* empty_title_ = nullptr;
    AttachmentBar* attachments_ = nullptr;
    QFrame* input_bar_ = nullptr;
    QHBoxLayout* input_bar_layout_ = nullptr;
    QWidget* input_center_ = nullptr;
    ChatLineEdit* input_ = nullptr;
};

}  // namespace zephra::ui
