#include "ui/chat/chat_widget.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

#include "app/data/storage.h"
#include "app/data/user_options.h"
#include "app/i18n/i18n.h"
#include "ui/chat/chat_widget_input.h"
#include "ui/chat/chat_widget_p.h"
#include "ui/chat/message_widget.h"
#include "ui/screen_record/chat_recording.h"
#include "ui/style/focus_mark.h"

namespace zephra::ui {

using namespace chat_rows;

// ---- construction and column ------------------------------------------------------------------

ChatWidget::ChatWidget(QWidget* parent)
    : QFrame(parent), session_(new ChatSession(this)), dev_mode_(user_options::is_developer_mode()) {
    setObjectName(QStringLiteral("chat_widget"));
    _build_column();
    _connect_session();
    new ChatRecordingControl(this);  // takes over the record button
    connect(&i18n(), &LanguageManager::language_changed, this, &ChatWidget::_retranslate_ui);
    _apply_conv_mode();
    _refresh_input_enabled();
    _update_empty_state();
}

ChatWidget::~ChatWidget() {
    // The session (a child) lets running turns end on their own.
    remove_all_pasted_images();
}

// Every part is made inside its final parent: with the application's style
// sheet set, a part made on its own and added later is restyled, with all
// it holds, each time it moves into a parent.
void ChatWidget::_build_column() {
    column_ = new QVBoxLayout(this);
    column_->setContentsMargins(0, 0, 0, 0);
    column_->setSpacing(0);

    top_spacer_ = new QWidget(this);
    top_spacer_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    column_->addWidget(top_spacer_, 1);

    scroll_ = new QScrollArea(this);
    scroll_->setObjectName(QStringLiteral("chat_scroll"));
    scroll_->setWidgetResizable(true);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    messages_widget_ = new QWidget(scroll_->viewport());
    messages_ = new QVBoxLayout(messages_widget_);
    messages_->setContentsMargins(0, 12, 0, 12);
    messages_->setSpacing(2);
    messages_->setAlignment(Qt::AlignTop);
    messages_->addStretch(1);
    scroll_->setWidget(messages_widget_);
    // The rows lie on the scroll area's white: the list itself draws no
    // ground of its own (setWidget turns the fill on).
    messages_widget_->setAutoFillBackground(false);
    // Reached with Tab, it scrolls the conversation with the keys; its rows
    // would paint over a border of its own, so a frame above them shows it.
    add_focus_frame(scroll_);
    connect(scroll_->verticalScrollBar(), &QScrollBar::valueChanged, this, &ChatWidget::_on_scroll_value);
    connect(scroll_->verticalScrollBar(), &QScrollBar::rangeChanged, this, &ChatWidget::_on_scroll_range);
    column_->addWidget(scroll_, 1);

    empty_title_ = new QLabel(qtr("chat.empty_title"), this);
    empty_title_->setObjectName(QStringLiteral("chat_empty_title"));
    empty_title_->setAlignment(Qt::AlignHCenter);
    column_->addWidget(empty_title_);

    attachments_ = new AttachmentBar(this);
    attachments_->set_side_insets(_INPUT_SIDE_PAD);
    column_->addWidget(attachments_);

    input_bar_ = new QFrame(this);
    input_bar_->setObjectName(QStringLiteral("input_bar"));
    input_bar_layout_ = new QHBoxLayout(input_bar_);
    input_bar_layout_->setContentsMargins(40, 6, 40, 16);
    input_bar_layout_->setSpacing(0);
    input_center_ = new QWidget(input_bar_);
    input_center_->setObjectName(QStringLiteral("input_bar_center"));
    auto* center = new QHBoxLayout(input_center_);
    center->setContentsMargins(0, 0, 0, 0);
    center->setSpacing(0);
    input_ = new ChatLineEdit(input_center_);
    input_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    center->addWidget(input_, 1);
    input_bar_layout_->addStretch(1);
    input_bar_layout_->addWidget(input_center_);
    input_bar_layout_->addStretch(1);
    column_->addWidget(input_bar_);

    bottom_spacer_ = new QWidget(this);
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

bool ChatWidget::_shows_nothing() const {
    // A send whose preparation failed leaves its row and notice unstored:
    // the conversation has no record yet but shows something.
    const bool no_records = !current_->messages.is_array() || current_->messages.empty();
    return no_records && message_rows().isEmpty();
}

void ChatWidget::_update_empty_state() {
    const bool empty = current_ && _shows_nothing();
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
    const bool empty = current_ && _shows_nothing();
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
    conv_rows_[qs(current_->id)].assistant_group_items.append(row);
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
    _ConvRows& st = conv_rows_[qs(current_->id)];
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
    _ConvRows& st = conv_rows_[qs(current_->id)];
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
    _update_empty_state();  // a notice in an empty conversation must be seen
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
    if (current_) avatar = !conv_rows_[qs(current_->id)].shown_avatar;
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
    QTimer::singleShot(kScrollDelayMs, this, [area] {
        if (area) area->verticalScrollBar()->setValue(area->verticalScrollBar()->maximum());
    });
}

void ChatWidget::_retranslate_ui(const QString& lang) {
    empty_title_->setText(qtr("chat.empty_title"));
    input_->_on_language_changed(lang);
}


}  // namespace zephra::ui
