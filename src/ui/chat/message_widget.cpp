#include "ui/chat/message_widget.h"
#include "ui/chat/message_widget_p.h"
#include "ui/chat/document_label_p.h"
#include "ui/chat/reply_render/final_render.h"
#include "ui/chat/reply_render/stream_pieces.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QEnterEvent>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QIcon>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QAbstractTextDocumentLayout>
#include <QHash>
#include <QTextBlock>
#include <QTextBoundaryFinder>
#include <QTextList>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextDocumentFragment>
#include <QPointer>
#include <QThread>
#include <QThreadPool>
#include <QVBoxLayout>

#include <cmath>
#include <memory>
#include <utility>

#include "app/data/user_options.h"
#include "app/i18n/i18n.h"
#include "app/utils/json_text.h"
#include "ui/style/menu_utils.h"
#include "ui/style/styles.h"

namespace zephra::ui {

using namespace message_text;

namespace {

using namespace stream_pieces;

// Pieces sit in groups of this many, so that a change of the tail lays out
// its group and the list of groups, not every piece of a long reply.
constexpr int kPiecesPerGroup = 32;

// A finished streaming view goes a group of pieces per event-loop turn: the
// hundreds of pieces of a long reply, deleted at once, held the window.
void retire_stream_box(QWidget* box) {
    box->hide();
    auto* step = new QTimer(box);
    QObject::connect(step, &QTimer::timeout, box, [box] {
        const QList<QWidget*> groups = box->findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
        if (groups.isEmpty()) {
            box->deleteLater();
        } else {
            delete groups.back();
        }
    });
    step->start(0);
}

}  // namespace

// ---- message rows ---------------------------------------------------------------

MessageBubble::MessageBubble(const QString& role_, const QString& text, bool show_avatar, QWidget* parent)
    : QFrame(parent), role(role_), raw_(text), show_avatar_(show_avatar) {
    setObjectName(QStringLiteral("msg_row_") + role);
    setFrameShape(QFrame::NoFrame);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
    stream_timer_.setSingleShot(true);
    connect(&stream_timer_, &QTimer::timeout, this, &MessageBubble::stream_redraw);
    final_step_.setSingleShot(true);
    connect(&final_step_, &QTimer::timeout, this, &MessageBubble::final_layout_step);

    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(20, 2, 20, 2);
    if (role == QLatin1String("user")) {
        body_label = new _SelectableLabel;
    } else {
        body_label = doc_label_ = new _DocumentLabel;
    }
    body_label->setWordWrap(true);
    body_label->setTextInteractionFlags(Qt::TextSelectableByMouse);

    if (role == QLatin1String("user")) {
        setAttribute(Qt::WA_Hover, true);
        row->addStretch(1);
        auto* column = new QVBoxLayout;
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(2);
        // The user's text is never read as markup.
        body_label->setTextFormat(Qt::PlainText);
        body_label->setStyleSheet(QStringLiteral(
            "QLabel { background: #EAEAF5; color: #292D32; border-radius: 18px; border-bottom-right-radius: 4px; "
            "padding: 10px 16px; font-size: 14px; }"));
        body_label->setText(_inject_breakpoints(raw_));
        column->addWidget(body_label, 0, Qt::AlignRight);
        copy_button = new _CopyIconButton([this] { return raw_text(); });
        copy_button->setActive(false);
        column->addWidget(copy_button, 0, Qt::AlignRight);
        row->addLayout(column);
        return;
    }

    markdown_ = role == QLatin1String("assistant") && user_options::get_assistant_markdown_enabled();
    row->setSpacing(10);
    row->addWidget(_assistant_row_leading_widget(show_avatar_), 0, Qt::AlignTop);
    body_label->setObjectName(QStringLiteral("msg_body_assistant"));
    body_label->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
    connect(body_label, &QLabel::linkActivated, this, [](const QString& url) { open_message_link(url); });
    row->addWidget(body_label, 1, Qt::AlignTop);
    if (markdown_ && raw_.size() >= OPEN_RENDER_OFF_THREAD_CHARS) {
        // A long stored reply: its opening shows at once, the whole follows
        // as a long streamed reply's final render does.
        prepare_rich_body();
        doc_label_->show_text(_markdown_to_html(stream_pieces::opening_piece(raw_)), true);
        render_final_off_thread();
        return;
    }
    show_plain(raw_);
    if (markdown_ && !raw_.isEmpty()) render_markdown_full();
}

MessageBubble::~MessageBubble() = default;

void MessageBubble::show_plain(const QString& text) {
    drop_pending_final();
    body_label->setTextFormat(Qt::PlainText);
    body_label->setOpenExternalLinks(false);
    body_label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    if (doc_label_) {
        doc_label_->show_text(text, false);
    } else {
        body_label->setText(text);
    }
}

void MessageBubble::prepare_rich_body() {
    body_label->setTextFormat(Qt::RichText);
    // Links go through open_message_link, which refuses unsafe schemes.
    body_label->setOpenExternalLinks(false);
    body_label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::LinksAccessibleByMouse);
}

void MessageBubble::release_held_height() {
    if (!final_height_held_) return;
    final_height_held_ = false;
    body_label->setMinimumHeight(0);
    if (stream_box_) stream_box_->setMinimumHeight(0);
}

void MessageBubble::drop_pending_final() {
    release_held_height();
    ++final_generation_;
    final_pending_ = false;
    final_source_.clear();
    final_html_.clear();
    final_doc_.reset();
    final_step_.stop();
}

void MessageBubble::render_markdown_full() {
    drop_pending_final();
    ++full_renders_;
    prepare_rich_body();
    doc_label_->show_text(_markdown_to_html(raw_), true);
}

void MessageBubble::show_full() {
    if (role == QLatin1String("user")) {
        body_label->setText(_inject_breakpoints(raw_));
        update_user_width();
        return;
    }
    if (markdown_ && !raw_.isEmpty()) {
        render_markdown_full();
    } else {
        show_plain(raw_);
    }
}

void MessageBubble::append_stream_text(const QString& text) {
    raw_ += text;
    if (final_pending_) drop_pending_final();  // what it prepares is stale now
    if (role == QLatin1String("user")) {
        show_full();
        return;
    }
    // Redraw later, at most once per interval, whatever the chunk rate.
    if (!streaming_) {
        streaming_ = true;
        ensure_stream_box();
    }
    if (!stream_timer_.isActive()) stream_timer_.start(STREAM_RENDER_INTERVAL_MS);
}

void MessageBubble::set_text(const QString& text) {
    raw_ = text;
    end_streaming_view();
    show_full();
}

void MessageBubble::finalize_markdown_render() {
    if (final_pending_ && final_source_ == raw_ && !streaming_) return;  // on its way already
    const bool was_streaming = streaming_;
    if (markdown_ && was_streaming && raw_.size() >= FINAL_RENDER_OFF_THREAD_CHARS) {
        render_final_off_thread();
        return;
    }
    end_streaming_view();
    if (markdown_ && !raw_.isEmpty()) {
        render_markdown_full();
    } else if (was_streaming) {
        show_plain(raw_);
    }
}


// The final render of a long reply: the pipeline and the parse run on the
// pool, the layout runs here, in slices, and the streamed pieces stay on show
// until the finished document replaces them in one step. A document laid out
// on one thread keeps that thread's font engines, which go when the thread
// ends (a pool thread after 30 idle seconds): no layout is ever made on the
// pool, only the HTML and a document that was never laid out.
void MessageBubble::render_final_off_thread() {
    if (final_pending_ && final_source_ == raw_) return;
    const quint64 generation = ++final_generation_;
    final_pending_ = true;
    final_source_ = raw_;
    final_doc_.reset();
    final_step_.stop();
    if (!final_carrier_) {
        // Outlives the row while a task holds it; deleted on this thread.
        final_carrier_ = std::shared_ptr<QObject>(new QObject, [](QObject* o) { o->deleteLater(); });
    }
    body_label->ensurePolished();
    QThreadPool::globalInstance()->start([carrier = final_carrier_, self = QPointer<MessageBubble>(this),
                                          text = raw_, font = body_label->font(), generation,
                                          gui = QThread::currentThread()]() mutable {
        final_render::Prepared prepared = final_render::prepare(text, font);
        QString html = std::move(prepared.html);
        prepared.doc->moveToThread(gui);
        auto ready = std::make_shared<std::unique_ptr<QTextDocument>>(std::move(prepared.doc));
        QMetaObject::invokeMethod(
            carrier.get(),
            [self, html = std::move(html), ready, generation] {
                if (self) self->lay_out_final(generation, html, std::move(*ready));
            },
            Qt::QueuedConnection);
    });
}


void MessageBubble::lay_out_final(quint64 generation, const QString& html, std::unique_ptr<QTextDocument> doc) {
    if (generation != final_generation_ || !final_pending_) return;  // the text changed meanwhile
    if (!final_render::never_laid_out(*doc)) {
        // Never drawn: made again here.
        doc = label_document(body_label->font());
        doc->setHtml(html);
        emoji_as_images(*doc);
    }
    final_doc_ = std::move(doc);
    final_html_ = html;
    final_width_ = -1;
    final_laid_upto_ = 0;
    final_height_held_ = false;
    final_layout_step();
}

int MessageBubble::body_inner_width() const {
    const QWidget* place = streaming_ && stream_box_ ? stream_box_ : body_label;
    if (!place->isVisible() || place->width() <= 0) return -1;
    const int width = place->width();
    const QMargins m = body_label->contentsMargins();
    return std::max(0, width - m.left() - m.right());
}

void MessageBubble::final_layout_step() {
    if (!final_doc_) return;
    const quint64 generation = final_generation_;
    if (final_width_ < 0) {
        final_width_ = body_inner_width();
        if (final_width_ < 0) {
            // Not placed: the label lays it out once it has its width.
            adopt_final(generation, std::exchange(final_html_, QString()), std::move(final_doc_), -1, 0);
            return;
        }
        final_render::set_width(*final_doc_, final_width_);
    }
    ++final_layout_slices_;
    if (!final_render::lay_out_slice(*final_doc_, final_laid_upto_)) {
        final_step_.start(0);
        return;
    }
    const int height = static_cast<int>(std::ceil(final_doc_->size().height()));
    if (!final_height_held_) {
        // The row takes the whole reply's height first, while its present
        // view stays: a column that begins to scroll narrows its rows, and
        // the reply is laid out again, in slices, at the width it gets.
        final_height_held_ = true;
        final_held_turns_ = 0;
        const QMargins m = body_label->contentsMargins();
        (streaming_ && stream_box_ ? stream_box_ : static_cast<QWidget*>(body_label))
            ->setMinimumHeight(height + m.top() + m.bottom());
        final_step_.start(0);
        return;
    }
    const int width = body_inner_width();
    if (width >= 0 && width != final_width_) {
        final_width_ = width;
        final_render::set_width(*final_doc_, width);
        final_laid_upto_ = 0;
        final_held_turns_ = 0;
        final_step_.start(0);
        return;
    }
    // The column settles over a few turns (its scroll bar, then the rows).
    if (++final_held_turns_ < 4) {
        final_step_.start(0);
        return;
    }
    final_render::release_layout(*final_doc_);
    adopt_final(generation, std::exchange(final_html_, QString()), std::move(final_doc_), final_width_, height);
}

void MessageBubble::adopt_final(quint64 generation, const QString& html, std::unique_ptr<QTextDocument> doc,
                                int inner_width, int height) {
    if (generation != final_generation_) return;  // the text changed meanwhile
    final_pending_ = false;
    final_source_.clear();
    final_html_.clear();
    release_held_height();
    end_streaming_view();
    ++full_renders_;
    prepare_rich_body();
    doc_label_->adopt(html, std::move(doc), inner_width, height);
}

QWidget* MessageBubble::ensure_stream_box() {
    if (stream_box_) return stream_box_;
    stream_box_ = new QWidget;
    stream_box_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
    stream_layout_ = new QVBoxLayout(stream_box_);
    stream_layout_->setContentsMargins(0, 0, 0, 0);
    stream_layout_->setSpacing(0);
    frozen_upto_ = 0;
    auto* row = static_cast<QHBoxLayout*>(layout());
    row->insertWidget(row->indexOf(body_label), stream_box_, 1, Qt::AlignTop);
    body_label->hide();
    return stream_box_;
}

QList<QLabel*> MessageBubble::stream_labels() const {
    QList<QLabel*> out;
    for (QLabel* l : frozen_labels_) out << l;
    if (tail_label_) out << tail_label_;
    return out;
}

void MessageBubble::stream_redraw() {
    if (!streaming_) return;
    ++stream_redraws_;
    auto make_label = [this] {
        auto* l = new _DocumentLabel(true);
        l->setObjectName(QStringLiteral("msg_body_assistant"));
        l->setWordWrap(true);
        l->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
        l->setTextFormat(markdown_ ? Qt::RichText : Qt::PlainText);
        l->setOpenExternalLinks(false);
        // The piece handles selection and links itself (see _DocumentLabel).
        l->setTextInteractionFlags(Qt::NoTextInteraction);
        connect(l, &QLabel::linkActivated, this, [](const QString& url) { open_message_link(url); });
        if (!stream_group_ || stream_group_->count() >= kPiecesPerGroup) {
            auto* group = new QWidget;
            group->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
            stream_group_ = new QVBoxLayout(group);
            stream_group_->setContentsMargins(0, 0, 0, 0);
            stream_group_->setSpacing(0);
            stream_layout_->addWidget(group);
        }
        stream_group_->addWidget(l);
        return l;
    };
    auto draw = [this](_DocumentLabel* l, const QString& text) {
        if (!markdown_) {
            l->show_text(text, false);
            return;
        }
        const QString html = _markdown_to_html(text);
        if (l->document() && l->text() == html) return;  // drawn so already
        l->show_text(html, true);
        // The piece's own document, just filled and not laid out yet.
        if (list_carry_ > 0 && l->document())
            count_on_from(*const_cast<QTextDocument*>(l->document()), list_carry_);
    };
    if (!tail_label_) tail_label_ = make_label();

    // Freeze finished pieces so the next redraws only touch the open tail.
    qsizetype frozen = 0;
    for (;;) {
        const QString open = tail_prefix_ + raw_.mid(frozen_upto_);
        const qsizetype reopened = tail_prefix_.size();
        const Cut cut = next_cut(open, reopened, markdown_);
        if (cut.at <= reopened) break;
        const qsizetype weight = weight_of(open, reopened, cut.at);
        if (frozen > 0 && frozen + weight > kMaxFrozenWeightPerTurn) {
            stream_timer_.start(0);  // the rest in the next turn, right after this one
            return;
        }
        frozen += weight;
        draw(tail_label_, open.left(cut.at) + cut.close);
        frozen_labels_.push_back(tail_label_);
        if (markdown_) list_carry_ = tail_label_->document() ? numbered_entries_at_end(*tail_label_->document()) : 0;
        frozen_upto_ += cut.at - tail_prefix_.size();
        tail_prefix_ = cut.reopen;
        tail_label_ = make_label();
    }
    draw(tail_label_, tail_prefix_ + raw_.mid(frozen_upto_));
}

void MessageBubble::end_streaming_view() {
    stream_timer_.stop();
    if (!streaming_) return;
    streaming_ = false;
    if (stream_box_) retire_stream_box(stream_box_);
    stream_box_ = nullptr;
    stream_layout_ = nullptr;
    stream_group_ = nullptr;
    frozen_labels_.clear();
    tail_label_ = nullptr;
    tail_prefix_.clear();
    frozen_upto_ = 0;
    list_carry_ = 0;
    body_label->show();
}

void MessageBubble::update_user_width() {
    if (role != QLatin1String("user") || !body_label) return;
    QTextDocument doc;
    doc.setDefaultFont(body_label->font());
    doc.setPlainText(without_zwsp(body_label->text()));
    const int text_w = static_cast<int>(doc.idealWidth()) + 34;
    const int row_w = width() < 101 ? 900 : width();
    const int available = row_w - 50;
    body_label->setFixedWidth(std::max(std::min(text_w, available), 60));
}

void MessageBubble::showEvent(QShowEvent* event) {
    QFrame::showEvent(event);
    update_user_width();
}

void MessageBubble::resizeEvent(QResizeEvent* event) {
    QFrame::resizeEvent(event);
    update_user_width();
}

bool MessageBubble::event(QEvent* event) {
    if (copy_button) {
        if (event->type() == QEvent::HoverEnter) copy_button->setActive(true);
        if (event->type() == QEvent::HoverLeave) copy_button->setActive(false);
    }
    return QFrame::event(event);
}

}  // namespace zephra::ui
