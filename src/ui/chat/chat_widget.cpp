#include "ui/chat/chat_widget.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QThreadPool>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdio>

#include "app/agents/image_refs.h"
#include "app/chat/chat_worker.h"
#include "app/data/storage.h"
#include "app/data/user_options.h"
#include "app/diag/span_clock.h"
#include "app/i18n/i18n.h"
#include "app/net/net_toolbox.h"
#include "app/utils/text.h"
#include "ui/chat/chat_widget_input.h"
#include "ui/chat/message_widget.h"
#include "ui/mcp_task_run.h"
#include "ui/overlays/desk_control_overlay.h"
#include "ui/overlays/todo_overlay.h"
#include "ui/screen_record/chat_recording.h"

namespace zephra::ui {

namespace {

QString qs(const std::string& s) { return QString::fromStdString(s); }
std::string ss(const QString& s) { return s.toStdString(); }

// Text of a stored record's "content": blocks of type text joined by spaces.
QString content_text(const Json& record) {
    if (!record.is_object() || !record.contains("content")) return QString();
    const Json& c = record["content"];
    if (c.is_string()) return qs(c.get<std::string>());
    if (c.is_array()) {
        QStringList parts;
        for (const Json& b : c)
            if (b.is_object() && b.value("type", "") == "text" && b.contains("text") && b["text"].is_string())
                parts << qs(b["text"].get<std::string>());
        return parts.join(QLatin1Char(' '));
    }
    if (utils::json_truthy(c)) return qs(utils::dump_text(c));
    return QString();
}

QString str_of(const Json& obj, const char* key, const QString& fallback = QString()) {
    if (!obj.is_object() || !obj.contains(key) || obj[key].is_null()) return fallback;
    const Json& v = obj[key];
    if (v.is_string()) return qs(v.get<std::string>());
    return qs(utils::dump_text(v));
}

bool is_blank(const QString& s) { return s.trimmed().isEmpty(); }

// A rough height in pixels of the row a stored record becomes in a column
// `width` pixels wide, from its text alone (nothing is laid out): enough to
// tell how many of the newest records fill the visible part of the column.
int rough_row_height(const Json& rec, int width) {
    const qsizetype per_line = std::max(20, width / 8);  // characters of 14 px text on one line
    qsizetype lines = 0;
    const QString text = content_text(rec);
    qsizetype from = 0;
    while (from <= text.size()) {
        qsizetype nl = text.indexOf(QLatin1Char('\n'), from);
        if (nl < 0) nl = text.size();
        lines += 1 + (nl - from) / per_line;
        from = nl + 1;
    }
    if (rec.is_object() && rec.contains("tool_calls") && rec["tool_calls"].is_array())
        lines += 2 * static_cast<qsizetype>(rec["tool_calls"].size());
    return static_cast<int>(std::min<qsizetype>(24 + 21 * lines, 100000));
}

RecordingMetaLoader& meta_loader() {
    static RecordingMetaLoader loader;
    return loader;
}

Json attachment_record(const Attachment& a) {
    return Json{{"type", ss(a.type)}, {"path", ss(a.path)}, {"name", ss(a.display_name())}};
}

}  // namespace

void set_recording_meta_loader(RecordingMetaLoader loader) { meta_loader() = std::move(loader); }

QString recording_id_from_dir(const QString& path) {
    QString p = path;
    while (p.endsWith(QLatin1Char('/')) || p.endsWith(QLatin1Char('\\'))) p.chop(1);
    const qsizetype cut = std::max(p.lastIndexOf(QLatin1Char('/')), p.lastIndexOf(QLatin1Char('\\')));
    const QString last = cut < 0 ? p : p.mid(cut + 1);
    return last.startsWith(QLatin1String("rec_")) ? last.mid(4) : last;
}

// ---- attachment preparation ----------------------------------------------------------------

_AttachmentUploadTask::_AttachmentUploadTask(QList<Attachment> attachments, std::shared_ptr<_UploadSignals> carrier)
    : attachments_(std::move(attachments)), carrier_(std::move(carrier)) {
    setAutoDelete(true);
}

void _AttachmentUploadTask::run() {
    Json records = Json::array();
    for (const Attachment& a : attachments_) {
        try {
            if (a.type == QLatin1String("image")) {
                QFile f(a.path);
                if (!f.open(QIODevice::ReadOnly)) throw std::runtime_error(ss(f.errorString()));
                const QByteArray bytes = f.readAll();
                QString name = QFileInfo(a.path).fileName();
                if (name.isEmpty()) name = QStringLiteral("image.webp");
                const std::string ref =
                    agents::image_ref_from_bytes(std::string_view(bytes.constData(), bytes.size()), ss(name));
                records.push_back(Json{{"type", "image"}, {"url", ref}, {"name", ss(a.display_name())}});
            } else if (a.type == QLatin1String("recording")) {
                const QString id = recording_id_from_dir(a.path);
                std::string summary, op;
                double duration = a.duration;
                if (meta_loader()) {
                    try {
                        if (auto meta = meta_loader()(a.path)) {
                            auto text_of = [&](const char* k) {
                                return meta->contains(k) && (*meta)[k].is_string()
                                           ? utils::trim((*meta)[k].get<std::string>())
                                           : std::string();
                            };
                            summary = text_of("summary");
                            op = text_of("operation_description");
                            if (meta->contains("duration") && (*meta)["duration"].is_number() &&
                                (*meta)["duration"].get<double>() != 0.0)
                                duration = (*meta)["duration"].get<double>();
                        }
                    } catch (const std::exception& e) {
                        std::printf("[ChatWidget] could not load recording meta for %s: %s\n", ss(id).c_str(),
                                    e.what());
                        std::fflush(stdout);
                    }
                }
                records.push_back(Json{{"type", "recording"},
                                       {"rec_id", ss(id)},
                                       {"path", ss(a.path)},
                                       {"summary", summary},
                                       {"operation_description", op},
                                       {"duration", duration},
                                       {"name", ss(a.display_name())}});
            }
        } catch (const std::exception& e) {
            emit carrier_->failed(qtr("chat.err_attachment_upload", {{"name", a.display_name()}, {"err", e.what()}}));
            return;
        }
    }
    emit carrier_->all_done(records);
}

// ---- construction and column ------------------------------------------------------------------

ChatWidget::ChatWidget(QWidget* parent) : QFrame(parent), dev_mode_(user_options::is_developer_mode()) {
    setObjectName(QStringLiteral("chat_widget"));
    _build_column();
    new ChatRecordingControl(this);  // takes over the record button
    connect(&i18n(), &LanguageManager::language_changed, this, &ChatWidget::_retranslate_ui);
    _apply_conv_mode();
    _refresh_input_enabled();
    _update_empty_state();
}

ChatWidget::~ChatWidget() {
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
    remove_all_pasted_images();
}

void ChatWidget::_build_column() {
    column_ = new QVBoxLayout(this);
    column_->setContentsMargins(0, 0, 0, 0);
    column_->setSpacing(0);

    top_spacer_ = new QWidget;
    top_spacer_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    column_->addWidget(top_spacer_, 1);

    scroll_ = new QScrollArea;
    scroll_->setObjectName(QStringLiteral("chat_scroll"));
    scroll_->setWidgetResizable(true);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    messages_widget_ = new QWidget;
    messages_ = new QVBoxLayout(messages_widget_);
    messages_->setContentsMargins(0, 12, 0, 12);
    messages_->setSpacing(2);
    messages_->setAlignment(Qt::AlignTop);
    messages_->addStretch(1);
    scroll_->setWidget(messages_widget_);
    connect(scroll_->verticalScrollBar(), &QScrollBar::valueChanged, this, &ChatWidget::_on_scroll_value);
    connect(scroll_->verticalScrollBar(), &QScrollBar::rangeChanged, this, &ChatWidget::_on_scroll_range);
    column_->addWidget(scroll_, 1);

    empty_title_ = new QLabel(qtr("chat.empty_title"));
    empty_title_->setObjectName(QStringLiteral("chat_empty_title"));
    empty_title_->setAlignment(Qt::AlignHCenter);
    column_->addWidget(empty_title_);

    attachments_ = new AttachmentBar;
    attachments_->set_side_insets(_INPUT_SIDE_PAD);
    column_->addWidget(attachments_);

    input_bar_ = new QFrame;
    input_bar_->setObjectName(QStringLiteral("input_bar"));
    input_bar_layout_ = new QHBoxLayout(input_bar_);
    input_bar_layout_->setContentsMargins(40, 6, 40, 16);
    input_bar_layout_->setSpacing(0);
    input_center_ = new QWidget;
    input_center_->setObjectName(QStringLiteral("input_bar_center"));
    auto* center = new QHBoxLayout(input_center_);
    center->setContentsMargins(0, 0, 0, 0);
    center->setSpacing(0);
    input_ = new ChatLineEdit;
    input_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    center->addWidget(input_, 1);
    input_bar_layout_->addStretch(1);
    input_bar_layout_->addWidget(input_center_);
    input_bar_layout_->addStretch(1);
    column_->addWidget(input_bar_);

    bottom_spacer_ = new QWidget;
    bottom_spacer_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    column_->addWidget(bottom_spacer_, 1);

    connect(input_, &ChatLineEdit::submit, this, &ChatWidget::_on_send);
    connect(input_, &ChatLineEdit::cancel, this, &ChatWidget::_on_cancel_clicked);
    connect(input_, &ChatLineEdit::attach_image_requested, this, &ChatWidget::_on_attach_image);
    connect(input_, &ChatLineEdit::attach_recording_requested, this, [this] {
        if (on_attach_recording) on_attach_recording();
    });
    connect(input_, &ChatLineEdit::teach_toggled, this, &ChatWidget::_on_teach_toggled);
    connect(input_, &ChatLineEdit::image_pasted, this, &ChatWidget::_on_image_pasted);
    connect(attachments_, &AttachmentBar::processing_changed, this, &ChatWidget::_refresh_input_enabled);
}

QList<QWidget*> ChatWidget::message_rows() const {
    QList<QWidget*> out;
    for (int i = 0; i < messages_->count(); ++i)
        if (QWidget* w = messages_->itemAt(i)->widget()) out << w;
    return out;
}

void ChatWidget::resizeEvent(QResizeEvent* event) {
    QFrame::resizeEvent(event);
    _sync_input_width();
}

void ChatWidget::_update_empty_state() {
    const bool empty = current_ && (!current_->messages.is_array() || current_->messages.empty());
    input_->set_welcome_empty(empty);
    empty_title_->setVisible(empty);
    top_spacer_->setVisible(empty);
    bottom_spacer_->setVisible(empty);
    scroll_->setVisible(!empty);
    column_->setStretch(0, empty ? 1 : 0);
    column_->setStretch(1, empty ? 0 : 1);
    column_->setStretch(5, empty ? 1 : 0);
    top_spacer_->setMaximumHeight(empty ? 16777215 : 0);
    bottom_spacer_->setMaximumHeight(empty ? 16777215 : 0);
    _sync_input_width();
}

void ChatWidget::_sync_input_width() {
    const int w = std::max(0, width());
    const int side = _INPUT_SIDE_PAD;
    const bool empty = current_ && (!current_->messages.is_array() || current_->messages.empty());
    if (empty) {
        const int t = std::max(320, static_cast<int>(w * _INPUT_EMPTY_WIDTH_RATIO));
        input_bar_layout_->setStretch(0, 1);
        input_bar_layout_->setStretch(1, 0);
        input_bar_layout_->setStretch(2, 1);
        input_center_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
        input_center_->setFixedWidth(t);
        const int available = std::max(0, w - 2 * side);
        const int slack = std::max(0, available - t);
        attachments_->set_side_insets(side + slack / 2, side + (slack - slack / 2));
    } else {
        input_bar_layout_->setStretch(0, 0);
        input_bar_layout_->setStretch(1, 1);
        input_bar_layout_->setStretch(2, 0);
        input_center_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
        input_center_->setMinimumWidth(0);
        input_center_->setMaximumWidth(16777215);
        attachments_->set_side_insets(side, side);
    }
}

void ChatWidget::_insert_message_row(QWidget* widget) {
    if (insert_at_ >= 0) {
        messages_->insertWidget(insert_at_++, widget);
        return;
    }
    const int n = messages_->count();
    if (n > 0 && messages_->itemAt(n - 1)->spacerItem()) {
        messages_->insertWidget(n - 1, widget);
    } else {
        messages_->addWidget(widget);
    }
}

MessageBubble* ChatWidget::_add_bubble(const QString& role, const QString& text, bool show_avatar,
                                       const Json& attachments) {
    if (role == QLatin1String("user")) _close_assistant_group();
    if (attachments.is_array() && !attachments.empty()) _add_attachment_row(role, attachments);
    if (role == QLatin1String("user") && is_blank(text)) {
        _scroll_to_bottom();
        return nullptr;
    }
    auto* bubble = new MessageBubble(role, text, show_avatar);
    _insert_message_row(bubble);
    _scroll_to_bottom();
    if (role == QLatin1String("assistant")) _register_assistant_item(bubble);
    return bubble;
}

void ChatWidget::_register_assistant_item(QWidget* row) {
    if (!current_) return;
    _conv_state[qs(current_->id)].assistant_group_items.append(row);
}

QString ChatWidget::_combine_assistant_items(const QList<QPointer<QWidget>>& items) const {
    QStringList parts;
    for (const QPointer<QWidget>& w : items) {
        QString part;
        if (auto* b = qobject_cast<MessageBubble*>(w.data())) part = b->raw_text();
        if (auto* t = qobject_cast<ToolCallWidget*>(w.data())) part = t->summary_text();
        if (!part.isEmpty()) parts << part;
    }
    return parts.join(QStringLiteral("\n\n"));
}

void ChatWidget::_finalize_assistant_group() {
    if (!current_) return;
    _ConvState& st = _conv_state[qs(current_->id)];
    if (st.assistant_group_items.isEmpty()) return;
    const QList<QPointer<QWidget>> items = st.assistant_group_items;
    auto source = [this, items] { return _combine_assistant_items(items); };
    if (!st.assistant_group_footer) {
        auto* footer = new AssistantGroupFooter(source);
        // Right after the group's last row.
        int at = -1;
        for (const QPointer<QWidget>& w : items)
            if (w) at = std::max(at, messages_->indexOf(w.data()));
        if (at >= 0) {
            messages_->insertWidget(at + 1, footer);
        } else {
            _insert_message_row(footer);
        }
        st.assistant_group_footer = footer;
    } else {
        st.assistant_group_footer->setGetText(source);
    }
}

void ChatWidget::_close_assistant_group() {
    if (!current_) return;
    _finalize_assistant_group();
    _ConvState& st = _conv_state[qs(current_->id)];
    st.assistant_group_items.clear();
    st.assistant_group_footer = nullptr;
}

void ChatWidget::_add_attachment_row(const QString& role, const Json& attachments) {
    auto* row = new QFrame;
    row->setFrameShape(QFrame::NoFrame);
    row->setStyleSheet(QStringLiteral("QFrame { background: transparent; border: none; }"));
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(20, 4, 20, 0);
    h->setSpacing(6);
    const bool user = role == QLatin1String("user");
    if (user) h->addStretch(1);
    QWidget* top = window();
    for (const Json& a : attachments) {
        const QString type = str_of(a, "type");
        if (type == QLatin1String("image")) {
            QString src = str_of(a, "url");
            if (src.isEmpty()) src = str_of(a, "path");
            h->addWidget(new _ChatImageThumb(src.isEmpty() ? std::nullopt : std::optional<QString>(src), top));
        } else if (type == QLatin1String("recording")) {
            h->addWidget(new _ChatRecordingThumb(str_of(a, "path"), top));
        } else {
            auto* other = new QLabel(QStringLiteral("📎"));
            other->setFixedSize(96, 64);
            other->setAlignment(Qt::AlignCenter);
            other->setStyleSheet(QStringLiteral("background: #eee; border-radius: 6px;"));
            h->addWidget(other);
        }
    }
    if (!user) h->addStretch(1);
    _insert_message_row(row);
}

SystemMessage* ChatWidget::_add_system_message(const QString& text, bool is_error) {
    auto* notice = new SystemMessage(text, is_error);
    _insert_message_row(notice);
    _scroll_to_bottom();
    return notice;
}

void ChatWidget::_clear_messages() {
    // Slices of an earlier open must not land in this view.
    ++_open_generation;
    older_rows_ = Json::array();
    insert_at_ = -1;
    while (QLayoutItem* item = messages_->takeAt(0)) {
        if (QWidget* w = item->widget()) {
            w->hide();
            w->deleteLater();  // queued signals may still address it
        }
        delete item;
    }
    messages_->addStretch(1);
    loading_ = nullptr;
}

void ChatWidget::_show_loading() {
    if (loading_) return;
    bool avatar = true;
    if (current_) avatar = !_conv_state[qs(current_->id)].shown_avatar;
    loading_ = new ThinkingIndicator(avatar);
    _insert_message_row(loading_);
    _scroll_to_bottom();
}

void ChatWidget::_hide_loading() {
    if (!loading_) return;
    ThinkingIndicator* t = loading_;
    loading_ = nullptr;
    t->stop();
    messages_->removeWidget(t);
    t->hide();
    t->setParent(nullptr);
    t->deleteLater();
}

void ChatWidget::_on_scroll_value(int value) {
    QScrollBar* bar = scroll_->verticalScrollBar();
    _auto_scroll = bar->maximum() - value <= 30;
}

void ChatWidget::_on_scroll_range(int, int max) {
    if (_auto_scroll) scroll_->verticalScrollBar()->setValue(max);
}

void ChatWidget::_scroll_to_bottom(bool force) {
    if (!force && !_auto_scroll) return;
    QPointer<QScrollArea> area = scroll_;
    QTimer::singleShot(20, this, [area] {
        if (area) area->verticalScrollBar()->setValue(area->verticalScrollBar()->maximum());
    });
}

void ChatWidget::_retranslate_ui(const QString& lang) {
    empty_title_->setText(qtr("chat.empty_title"));
    input_->_on_language_changed(lang);
}

// ---- conversations ------------------------------------------------------------------------------

void ChatWidget::bind(ConversationStore* store, const QString&) { store_ = store; }

void ChatWidget::set_todo_overlay(TodoOverlay* overlay) {
    todo_ = overlay;
    if (!overlay) return;
    connect(overlay, &TodoOverlay::pause_requested, this, &ChatWidget::_on_cancel_clicked);
    connect(overlay, &TodoOverlay::resume_requested, this, &ChatWidget::_continue_after_cancel);
}

void ChatWidget::set_desk_control_overlay(DeskControlOverlay* overlay) { strip_ = overlay; }

bool ChatWidget::_is_displayed(const QString& conv_id) const { return current_ && qs(current_->id) == conv_id; }

std::shared_ptr<Conversation> ChatWidget::_find(const QString& conv_id) const {
    if (!store_ || conv_id.isEmpty()) return nullptr;
    return store_->get_conversation(ss(conv_id));
}

void ChatWidget::_save_store() {
    if (!store_) return;
    try {
        store_->save();
    } catch (const std::exception& e) {
        // The list keeps the change; the next save writes it.
        std::printf("[ChatWidget] could not save conversations: %s\n", e.what());
        std::fflush(stdout);
    }
}

void ChatWidget::_drop_row_refs(_ConvState& st) {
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

void ChatWidget::load_conversation(const std::shared_ptr<Conversation>& conv) {
    if (current_) _drop_row_refs(_conv_state[qs(current_->id)]);
    current_ = conv;
    _apply_conv_mode();
    _clear_messages();
    const QString id = conv ? qs(conv->id) : QString();
    if (todo_) {
        todo_->set_conversation(id);
        if (_dc_active_convs.contains(id)) {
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
        _ConvState& st = _conv_state[id];
        if (!st.is_sending) _finalize_assistant_group();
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
    if (current_) _drop_row_refs(_conv_state[qs(current_->id)]);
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
                    if (!result.isEmpty()) row->update_tool_result(id, name, result);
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
    _ConvState& st = _conv_state[qs(current_->id)];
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
    _ConvState& st = _conv_state[id];
    bool drew = false;
    if (!st.pending_tool_calls.empty()) {
        auto* row = new ToolCallWidget(!st.shown_avatar);
        st.shown_avatar = true;
        st.current_tool_widget = row;
        for (const Json& c : st.pending_tool_calls) {
            const QString cid = str_of(c, "id");
            const QString name = str_of(c, "name", QStringLiteral("?"));
            const QString input = str_of(c, "input");
            if (!dev_mode_ && name == QLatin1String("screen_errand")) {
                _render_screen_errand_history_chips(row, cid, input);
                continue;
            }
            row->add_tool_call(name, cid);
            if (!input.isEmpty()) row->update_tool_input(cid, input);
            if (c.contains("result") && !c["result"].is_null()) row->update_tool_result(cid, name, str_of(c, "result"));
        }
        _insert_message_row(row);
        _register_assistant_item(row);
        drew = true;
    }
    if (!st.pending_text.isEmpty()) {
        auto* bubble = new MessageBubble(QStringLiteral("assistant"), QString(), !st.shown_avatar);
        _insert_message_row(bubble);
        _register_assistant_item(bubble);
        bubble->append_stream_text(st.pending_text);
        st.streaming_assistant_bubbles.append(bubble);
        st.shown_avatar = true;
        st.current_bubble = bubble;
        drew = true;
    }
    if (st.is_sending && !st.is_cancelling && !drew) _show_loading();
}

void ChatWidget::_show_error_notice(const QString& message) {
    _add_system_message(qtr("chat.error", {{"err", message}}), true);
}

// ---- input gating ------------------------------------------------------------------------------------

void ChatWidget::_refresh_input_enabled() {
    const bool processing = attachments_->has_processing();
    _ConvState none;
    const _ConvState& st = current_ ? _conv_state[qs(current_->id)] : none;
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
    _conv_state[qs(current_->id)].is_sending = flag;
    _refresh_input_enabled();
    if (!flag) input_->setFocus();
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

void ChatWidget::_release_pasted_files(const QList<Attachment>& snapshot) {
    for (const Attachment& a : snapshot)
        if (a.type == QLatin1String("image")) remove_pasted_image(a.path);
}

// ---- send ---------------------------------------------------------------------------------------------------

void ChatWidget::_on_send() {
    if (attachments_->has_processing()) return;
    if (current_ && _conv_state[qs(current_->id)].is_sending) return;
    const QString text = input_->text().trimmed();
    const QList<AttachmentPtr> atts = attachments_->attachments();
    if (text.isEmpty() && atts.isEmpty()) {
        if (current_) {
            const _ConvState& st = _conv_state[qs(current_->id)];
            if (st.was_cancelled && !st.is_cancelling) _continue_after_cancel();
        }
        return;
    }
    if (!current_) return;
    const QString conv_id = qs(current_->id);
    _auto_scroll = true;
    if (todo_) todo_->reset();
    QList<Attachment> snapshot;
    for (const AttachmentPtr& a : atts) snapshot << *a;
    input_->clear();
    attachments_->clear();
    _set_sending(true);
    span_clock().start("turn");
    span_clock().log("user_message_sent",
                     {{"text_len", static_cast<int>(text.toStdU32String().size())}, {"attachments", snapshot.size()}});
    Json described = Json::array();
    for (const Attachment& a : snapshot) described.push_back(attachment_record(a));
    _add_bubble(QStringLiteral("user"), text, false, described);
    _show_loading();
    _update_empty_state();
    if (snapshot.isEmpty()) {
        _finalize_send_and_call_api(conv_id, text, Json::array());
        return;
    }
    // The finished preparation goes to the conversation it was sent from,
    // whichever is on screen by then.
    auto carrier = std::shared_ptr<_UploadSignals>(new _UploadSignals, [](_UploadSignals* s) { s->deleteLater(); });
    connect(carrier.get(), &_UploadSignals::all_done, this, [this, conv_id, text, snapshot](const Json& records) {
        _release_pasted_files(snapshot);
        _finalize_send_and_call_api(conv_id, text, records);
    });
    connect(carrier.get(), &_UploadSignals::failed, this, [this, conv_id, snapshot](const QString& message) {
        _release_pasted_files(snapshot);
        _on_upload_failed(conv_id, message);
    });
    _upload_signals = carrier;
    QThreadPool::globalInstance()->start(new _AttachmentUploadTask(snapshot, carrier));
}

void ChatWidget::_finalize_send_and_call_api(const QString& conv_id, const QString& text, const Json& records) {
    std::shared_ptr<Conversation> conv = _is_displayed(conv_id) ? current_ : _find(conv_id);
    if (!conv) {
        _conv_state[conv_id].is_sending = false;
        return;
    }
    Json msg = {{"role", "user"}, {"content", ss(text)}};
    if (records.is_array() && !records.empty()) msg["attachments"] = records;
    if (!conv->messages.is_array()) conv->messages = Json::array();
    conv->messages.push_back(msg);
    if (_is_displayed(conv_id)) _apply_conv_mode();
    _save_store();
    if (conv->messages.size() == 1) {
        QString line = text.simplified();
        if (line.isEmpty()) {
            line = qtr("chat.start_recording");
            if (records.is_array())
                for (const Json& r : records) {
                    const QString n = str_of(r, "name");
                    if (!n.isEmpty()) {
                        line = n;
                        break;
                    }
                }
        }
        const std::u32string cps = line.toStdU32String();
        QString title = cps.size() > 30 ? QString::fromStdU32String(cps.substr(0, 30)) + QStringLiteral("...") : line;
        conv->title = ss(title);
        _save_store();
        emit title_changed(conv_id, title);
    }
    _start_worker(conv_id, msg);
}

void ChatWidget::_on_upload_failed(const QString& conv_id, const QString& message) {
    _ConvState& st = _conv_state[conv_id];
    st.is_sending = false;
    if (_is_displayed(conv_id)) {
        _hide_loading();
        _show_error_notice(message);
        _refresh_input_enabled();
        input_->setFocus();
    } else {
        st.unseen_notice = message;  // shown when the conversation is displayed
    }
}

// ---- workers -----------------------------------------------------------------------------------------------------

void ChatWidget::_start_worker(const QString& conv_id, const std::optional<Json>& new_user_msg) {
    std::shared_ptr<Conversation> conv = _is_displayed(conv_id) ? current_ : _find(conv_id);
    if (!conv) return;
    _ConvState& st = _conv_state[conv_id];
    Json copy = Json::array();
    if (conv->messages.is_array())
        for (const Json& m : conv->messages) copy.push_back(m);
    if (st.cancelled_notice) {
        messages_->removeWidget(st.cancelled_notice);
        st.cancelled_notice->hide();
        st.cancelled_notice->setParent(nullptr);
        st.cancelled_notice->deleteLater();
        st.cancelled_notice = nullptr;
    }
    st.current_bubble = nullptr;
    st.current_tool_widget = nullptr;
    st.streaming_assistant_bubbles.clear();
    st.shown_avatar = false;
    st.pending_tool_calls = Json::array();
    st.pending_text.clear();
    st.is_cancelling = false;
    st.was_cancelled = false;
    if (todo_ && _is_displayed(conv_id)) {
        if (new_user_msg) {
            todo_->start_turn();
        } else {
            todo_->resume_turn();
        }
    }
    auto* worker = new ChatWorker(copy, qs(conv->mode), this, conv_id, conv->history_keeper, new_user_msg);
    st.worker = worker;
    _connect_worker(worker);
    worker->start();
}

void ChatWidget::_connect_worker(ChatWorker* w) {
    connect(w, &ChatWorker::token_received, this, &ChatWidget::_on_token);
    connect(w, &ChatWorker::tool_call_start, this, &ChatWidget::_on_tool_start);
    connect(w, &ChatWorker::tool_call_input, this, &ChatWidget::_on_tool_input);
    connect(w, &ChatWorker::tool_call_done, this, &ChatWidget::_on_tool_done);
    connect(w, &ChatWorker::tool_progress, this, &ChatWidget::_on_tool_progress);
    connect(w, &ChatWorker::tool_result_ready, this, &ChatWidget::_on_tool_result);
    connect(w, &ChatWorker::response_done, this, &ChatWidget::_on_response_done);
    connect(w, &ChatWorker::error_occurred, this, &ChatWidget::_on_error);
    connect(w, &ChatWorker::stream_finished, this, &ChatWidget::_on_stream_finished);
    connect(w, &ChatWorker::cancelled, this, &ChatWidget::_on_cancelled);
    connect(w, &ChatWorker::desk_control_active, this, &ChatWidget::_on_dc_active);
    connect(w, &ChatWorker::desk_control_inactive, this, &ChatWidget::_on_dc_inactive);
    connect(w, &ChatWorker::mouse_action_active, this, &ChatWidget::_on_mouse_action_active,
            Qt::BlockingQueuedConnection);
    connect(w, &ChatWorker::mouse_action_inactive, this, &ChatWidget::_on_mouse_action_inactive,
            Qt::BlockingQueuedConnection);
    // A finished thread is deleted once its last queued signals were handled.
    connect(w, &QThread::finished, this, [this, w] {
        _orphaned_workers.erase(w);
        for (auto it = _conv_state.begin(); it != _conv_state.end(); ++it)
            if (it->worker == w) it->worker = nullptr;
        w->deleteLater();
    });
}

ChatWorker* ChatWidget::_slot_resolve(QString* conv_id) {
    auto* w = qobject_cast<ChatWorker*>(sender());
    if (!w) return nullptr;
    *conv_id = w->conv_id;
    (void)_conv_state[*conv_id];
    return w;
}

void ChatWidget::_on_token(const QString& chunk) {
    QString id;
    if (!_slot_resolve(&id)) return;
    _ConvState& st = _conv_state[id];
    st.pending_text += chunk;
    if (!_is_displayed(id)) return;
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

ToolCallWidget* ChatWidget::_ensure_tool_row(const QString& conv_id, _ConvState& st) {
    (void)conv_id;
    if (!st.current_tool_widget) {
        auto* row = new ToolCallWidget(!st.shown_avatar);
        st.shown_avatar = true;
        _insert_message_row(row);
        _register_assistant_item(row);
        st.current_tool_widget = row;
    }
    return st.current_tool_widget;
}

void ChatWidget::_on_tool_start(const QString& name, const QString& id) {
    QString conv;
    if (!_slot_resolve(&conv) || !_is_displayed(conv)) return;
    _ConvState& st = _conv_state[conv];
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

void ChatWidget::_on_tool_input(const QString& id, const QString& partial) {
    QString conv;
    if (!_slot_resolve(&conv) || !_is_displayed(conv)) return;
    _ConvState& st = _conv_state[conv];
    if (st.current_tool_widget) st.current_tool_widget->update_tool_input(id, partial);
}

void ChatWidget::_on_tool_done(const QString& id, const QString& name, const QString& input) {
    QString conv;
    if (!_slot_resolve(&conv)) return;
    _ConvState& st = _conv_state[conv];
    st.pending_tool_calls.push_back(Json{{"id", ss(id)}, {"name", ss(name)}, {"input", ss(input)}, {"result", nullptr}});
    const bool hidden = !dev_mode_ && name == QLatin1String("screen_errand");
    if (!_is_displayed(conv) || hidden) return;
    if (st.current_tool_widget) {
        st.current_tool_widget->update_tool_input(id, input);
        st.current_tool_widget->mark_tool_running(id);
    }
    if (todo_) todo_->finalize_tool_pending(id, name, input);
}

void ChatWidget::_on_tool_progress(const QString& id, const QString& name, const Json& event) {
    QString conv;
    if (!_slot_resolve(&conv)) return;
    if (name == QLatin1String("screen_errand") && event.is_object()) {
        _handle_screen_errand_event(conv, id, event);
        return;
    }
    if (!_is_displayed(conv)) return;
    _ConvState& st = _conv_state[conv];
    if (!st.current_tool_widget) return;
    const QString line = _format_progress_event(event);
    if (line.isEmpty()) return;
    st.current_tool_widget->append_tool_progress(id, line);
    _scroll_to_bottom();
}

void ChatWidget::_on_tool_result(const QString& id, const QString& name, const QString& result) {
    QString conv;
    if (!_slot_resolve(&conv)) return;
    _ConvState& st = _conv_state[conv];
    const bool displayed = _is_displayed(conv);
    if (displayed && st.current_tool_widget) {
        st.current_tool_widget->update_tool_result(id, name, result);
        _scroll_to_bottom();
    }
    if (displayed && todo_) {
        todo_->commit_activity();
        if (name == QLatin1String("desk_control")) todo_->set_passthrough(false);
    }
    if (displayed && todo_ && name == QLatin1String("checklist_save")) todo_->update_todos();
    for (Json& c : st.pending_tool_calls) {
        if (c.value("id", "") == ss(id) && c["result"].is_null()) {
            c["result"] = ss(result);
            break;
        }
    }
    bool complete = !st.pending_tool_calls.empty();
    for (const Json& c : st.pending_tool_calls) complete = complete && !c["result"].is_null();
    if (!complete) return;
    _write_pending_round(conv, st, false);
    st.current_tool_widget = nullptr;
    if (displayed && st.is_sending && !st.is_cancelling) _show_loading();
}

void ChatWidget::_write_pending_round(const QString& conv_id, _ConvState& st, bool stopped) {
    if (st.pending_tool_calls.empty()) return;
    Json calls = Json::array();
    for (Json c : st.pending_tool_calls) {
        if (stopped && c["result"].is_null()) c["result"] = zephra::tr("tool.stopped");
        calls.push_back(std::move(c));
    }
    const std::string text = stopped ? std::string() : ss(st.pending_text.trimmed());
    st.pending_tool_calls = Json::array();
    st.pending_text.clear();
    std::shared_ptr<Conversation> conv = _is_displayed(conv_id) ? current_ : _find(conv_id);
    if (!conv || (store_ && !store_->get_conversation(ss(conv_id)))) return;  // deleted meanwhile
    if (!conv->messages.is_array()) conv->messages = Json::array();
    conv->messages.push_back(Json{{"role", "assistant"}, {"content", text}, {"tool_calls", calls}});
    _save_store();
}

void ChatWidget::_on_response_done(const QString& text) {
    QString conv_id;
    if (!_slot_resolve(&conv_id)) return;
    _ConvState& st = _conv_state[conv_id];
    _write_pending_round(conv_id, st, false);
    std::shared_ptr<Conversation> conv = _is_displayed(conv_id) ? current_ : _find(conv_id);
    if (!conv || (store_ && !store_->get_conversation(ss(conv_id)))) return;
    if (!is_blank(text)) {
        if (!conv->messages.is_array()) conv->messages = Json::array();
        conv->messages.push_back(Json{{"role", "assistant"}, {"content", ss(text)}});
    }
    _save_store();
}

void ChatWidget::_on_error(const QString& message) {
    QString conv;
    const bool rate = zephra::is_rate_limit_user_message(ss(message));
    auto show = [this, rate, &message] {
        if (rate && show_rate_limit_dialog) {
            show_rate_limit_dialog();
        } else {
            _show_error_notice(message);
        }
    };
    if (!_slot_resolve(&conv)) {
        show();
        return;
    }
    _ConvState& st = _conv_state[conv];
    st.is_sending = false;
    st.is_cancelling = false;
    st.worker = nullptr;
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

void ChatWidget::_on_stream_finished() {
    QString conv;
    if (!_slot_resolve(&conv)) return;
    span_clock().log("turn_complete");
    span_clock().end();
    _ConvState& st = _conv_state[conv];
    st.current_bubble = nullptr;
    st.current_tool_widget = nullptr;
    st.is_sending = false;
    st.is_cancelling = false;
    st.was_cancelled = false;
    st.worker = nullptr;
    const bool displayed = _is_displayed(conv);
    if (displayed) {
        _hide_loading();
        for (const QPointer<MessageBubble>& b : st.streaming_assistant_bubbles)
            if (b) b->finalize_markdown_render();
        _finalize_assistant_group();
    }
    st.pending_text.clear();
    st.pending_tool_calls = Json::array();
    st.streaming_assistant_bubbles.clear();
    st.shown_avatar = false;
    if (displayed) {
        _refresh_input_enabled();
        input_->setFocus();
        emit task_finished();
        if (todo_ && todo_->isVisible()) todo_->finish();
    }
}

// ---- stop and continue --------------------------------------------------------------------------------------

void ChatWidget::_on_cancel_clicked() {
    if (!current_) return;
    const QString id = qs(current_->id);
    _ConvState& st = _conv_state[id];
    if (!st.is_sending || !st.worker || st.is_cancelling) return;
    st.is_cancelling = true;
    ChatWorker* w = st.worker;
    w->stop();
    QObject::disconnect(w, nullptr, nullptr, nullptr);  // nothing it still emits reaches anyone
    _orphaned_workers.insert(w);
    connect(w, &QThread::finished, this, [this, w] {
        _orphaned_workers.erase(w);
        w->deleteLater();
    });
    _apply_cancel(id, st);
}

void ChatWidget::_on_cancelled() {
    QString conv;
    if (!_slot_resolve(&conv)) return;
    _ConvState& st = _conv_state[conv];
    if (!st.worker) {
        st.is_cancelling = false;
        return;
    }
    _apply_cancel(conv, st);
}

void ChatWidget::_apply_cancel(const QString& conv_id, _ConvState& st) {
    std::shared_ptr<Conversation> conv = _find(conv_id);
    if (!conv && _is_displayed(conv_id)) conv = current_;
    if (conv && conv->history_keeper) {
        try {
            conv->history_keeper->close_dangling_tool_calls();
        } catch (const std::exception&) {
        }
    }
    _write_pending_round(conv_id, st, true);
    _save_store();
    st.pending_text.clear();
    st.pending_tool_calls = Json::array();
    st.current_bubble = nullptr;
    st.current_tool_widget = nullptr;
    st.streaming_assistant_bubbles.clear();
    st.shown_avatar = false;
    st.is_sending = false;
    st.is_cancelling = false;
    st.was_cancelled = true;
    st.worker = nullptr;
    if (todo_) todo_->truncate_uncommitted();
    if (_is_displayed(conv_id)) {
        load_conversation(current_);
        _ConvState& shown = _conv_state[conv_id];
        shown.cancelled_notice = _add_system_message(qtr("chat.stopped"));
        _refresh_input_enabled();
        input_->setFocus();
    }
}

void ChatWidget::_continue_after_cancel() {
    if (!current_) return;
    const QString id = qs(current_->id);
    _ConvState& st = _conv_state[id];
    if (st.is_sending || st.is_cancelling || attachments_->has_processing()) return;
    input_->clear();
    _auto_scroll = true;
    if (todo_) todo_->reset();
    _set_sending(true);
    _show_loading();
    _start_worker(id, std::nullopt);
}

void ChatWidget::shutdown_workers() {
    for (auto it = _conv_state.begin(); it != _conv_state.end(); ++it)
        if (it->worker && it->worker->isRunning()) it->worker->stop();
}

void ChatWidget::stop_conversation(const QString& conv_id) {
    auto it = _conv_state.find(conv_id);
    if (it == _conv_state.end() || !it->worker || !it->worker->isRunning()) return;
    // Not disconnected: the worker winds down and reports its end, so an
    // outside task of that conversation still gets its answer.
    it->worker->stop();
}

QString ChatWidget::current_id() const { return current_ ? qs(current_->id) : QString(); }

ChatWorker* ChatWidget::worker_for(const QString& conv_id) const {
    auto it = _conv_state.constFind(conv_id);
    return it == _conv_state.constEnd() ? nullptr : it->worker.data();
}

void ChatWidget::start_mcp_task(const std::shared_ptr<Conversation>& conv, const QString& task,
                                const QString& context, mcp::TaskSlotPtr slot) {
    if (!conv) {
        slot->finish(mcp_worker_failed_record());
        return;
    }
    clear_for_new(conv);
    const QString id = qs(conv->id);
    Json user = Json::object();
    user["role"] = "user";
    user["content"] = mcp_task_user_content(ss(task), ss(context));
    if (!conv->messages.is_array()) conv->messages = Json::array();
    conv->messages.push_back(user);
    _apply_conv_mode();
    _save_store();
    const std::string title = mcp_task_title(ss(task));
    conv->title = title;
    _save_store();
    // The main window stores the title and selects the conversation again,
    // which draws the user record.
    emit title_changed(id, qs(title));
    if (!_is_displayed(id)) load_conversation(conv);
    _show_loading();
    _set_sending(true);
    try {
        _start_worker(id, user);
    } catch (const std::exception& e) {
        std::printf("[ChatWidget] MCP task could not start: %s\n", e.what());
        std::fflush(stdout);
    }
    ChatWorker* worker = _conv_state[id].worker;
    if (!worker) {
        _set_sending(false);
        _hide_loading();
        slot->finish(mcp_worker_failed_record());
        return;
    }
    // Owned by the worker: it answers the task when the turn ends, also after
    // a stop that cut the worker's connections.
    new McpTaskWatch(worker, std::move(slot));
}

void ChatWidget::_on_teach_toggled(bool want_teach) {
    if (!current_ || (current_->messages.is_array() && !current_->messages.empty())) return;
    current_->mode = want_teach ? "teach" : "task";
    _save_store();
    _apply_conv_mode();
    emit title_changed(qs(current_->id), qs(current_->title));
}

// ---- desktop control ---------------------------------------------------------------------------------------

void ChatWidget::_on_dc_active() {
    QString conv;
    if (!_slot_resolve(&conv)) return;
    _dc_active_convs.insert(conv);
    if (_is_displayed(conv)) _hide_loading();
    if (strip_) strip_->fade_in();
    if (todo_ && _is_displayed(conv)) todo_->activate();
    _schedule_close_guard();
}

void ChatWidget::_on_dc_inactive() {
    QString conv;
    if (!_slot_resolve(&conv)) return;
    _dc_active_convs.remove(conv);
    if (_dc_active_convs.isEmpty() && strip_) strip_->fade_out();
    if (todo_ && _is_displayed(conv)) todo_->deactivate();
    _schedule_close_guard();
}

void ChatWidget::_schedule_close_guard() {
    QTimer::singleShot(0, this, [this] {
        QWidget* top = window();
        if (!top) return;
        const bool guarded = !_dc_active_convs.isEmpty();
        // Offered by the main window (a slot or invokable method).
        if (top->metaObject()->indexOfMethod("set_desk_control_close_guard(bool)") < 0) return;
        QMetaObject::invokeMethod(top, "set_desk_control_close_guard", Qt::DirectConnection, Q_ARG(bool, guarded));
    });
}

void ChatWidget::_on_mouse_action_active(const QString&) {
    if (todo_) todo_->set_passthrough(true);
}

void ChatWidget::_on_mouse_action_inactive(const QString&) {
    if (todo_) todo_->set_passthrough(false);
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
            if (todo_) {
                todo_->append_screen_errand_step_pending(call_id, index, overlay_text);
                if (mouse) todo_->set_passthrough(true);
            }
            if (!dev_mode_ && _is_displayed(conv_id))
                _render_screen_errand_step_chip(conv_id, call_id, index, line, QStringLiteral("ok"));
        } else if (phase == QLatin1String("end")) {
            const QString status = str_of(event, "status", QStringLiteral("ok"));
            const QString error = str_of(event, "error");
            if (todo_) {
                todo_->finalize_screen_errand_step(call_id, index, status, error);
                if (mouse) todo_->set_passthrough(false);
            }
            if (!dev_mode_ && _is_displayed(conv_id)) _finalize_screen_errand_step_status(call_id, index, status);
        }
        return;
    }
    if (type == QLatin1String("screen_errand_finished")) {
        if (todo_) todo_->set_passthrough(false);
    }
}

void ChatWidget::_render_screen_errand_step_chip(const QString& conv_id, const QString& call_id, int index,
                                                 const QString& line, const QString& status) {
    _ConvState& st = _conv_state[conv_id];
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
