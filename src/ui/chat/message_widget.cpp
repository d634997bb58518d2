#include "ui/chat/message_widget.h"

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
#include <QTextCursor>
#include <QTextDocument>
#include <QTextDocumentFragment>
#include <QPointer>
#include <QThread>
#include <QThreadPool>
#include <QVBoxLayout>

#include <cmath>
#include <memory>

#include "app/data/user_options.h"
#include "app/i18n/i18n.h"
#include "app/utils/json_parse.h"
#include "app/utils/json_text.h"
#include "ui/style/menu_utils.h"
#include "ui/style/styles.h"

namespace zephra::ui {

namespace {

const QChar kZeroWidthSpace(0x200B);
const char* const kMonoFamily = "\"Cascadia Code\", \"Consolas\", monospace";

QString without_zwsp(QString text) { return text.remove(kZeroWidthSpace); }

// First n characters (code points) of `text`.
QString first_chars(const QString& text, int n) {
    if (text.size() <= n) return text;
    const std::u32string cps = text.toStdU32String();
    if (static_cast<int>(cps.size()) <= n) return text;
    return QString::fromStdU32String(cps.substr(0, n));
}
int char_count(const QString& text) { return static_cast<int>(text.toStdU32String().size()); }

// A piece of the streaming view ends where the next piece can be drawn on
// its own: at a blank line outside code fences, or, inside a long fence, at
// a line end (the fence is closed and opened again around the cut).
struct Cut {
    qsizetype at = -1;     // characters of the text that the frozen piece takes
    QString close;         // appended to the frozen piece
    QString reopen;        // put before the remaining text
};

bool is_fence_line(const QString& line) { return line.trimmed().startsWith(QStringLiteral("```")); }

Cut find_cut(const QString& text, qsizetype min_piece) {
    Cut cut;
    bool in_fence = false;
    QString fence_opener;
    qsizetype line_start = 0;
    bool prev_blank = false;
    while (line_start < text.size()) {
        const qsizetype nl = text.indexOf(QLatin1Char('\n'), line_start);
        if (nl < 0) break;  // the last line may still grow
        const QString line = text.mid(line_start, nl - line_start);
        const bool blank = line.trimmed().isEmpty();
        if (is_fence_line(line)) {
            in_fence = !in_fence;
            fence_opener = in_fence ? line.trimmed() : QString();
        }
        const qsizetype end = nl + 1;
        if (end >= min_piece) {
            if (!in_fence && blank && !prev_blank && line_start > 0) return Cut{end, QString(), QString()};
            if (in_fence && !is_fence_line(line))
                return Cut{end, QStringLiteral("```\n"), fence_opener + QLatin1Char('\n')};
        }
        prev_blank = blank;
        line_start = end;
    }
    return cut;
}

// Plain streaming text is cut at the first line end past the piece size.
Cut find_plain_cut(const QString& text, qsizetype min_piece) {
    const qsizetype nl = text.indexOf(QLatin1Char('\n'), min_piece - 1);
    if (nl >= 0) return Cut{nl + 1, QString(), QString()};
    return Cut{};
}

constexpr qsizetype kStreamPieceChars = 1000;
// Pieces frozen per redraw at most: each redraw's work stays bounded even
// when a burst arrived since the last one.
constexpr int kMaxFreezesPerRedraw = 2;

void copy_to_clipboard(const QString& text) {
    if (QClipboard* cb = QGuiApplication::clipboard()) cb->setText(text);
}

// A fresh document set up as a label sets up its own: no margin, word wrap.
std::unique_ptr<QTextDocument> label_document(const QFont& font) {
    auto doc = std::make_unique<QTextDocument>();
    doc->setUndoRedoEnabled(false);
    doc->setDocumentMargin(0);
    doc->setDefaultFont(font);
    QTextOption opt = doc->defaultTextOption();
    opt.setWrapMode(QTextOption::WordWrap);
    doc->setDefaultTextOption(opt);
    return doc;
}

}  // namespace

// Qt's rich-text label parses its text lazily and then lays the whole
// document out again for every width it is asked about (its size hints try
// half a dozen, each height costs two more layouts, and painting sets the
// width once more): a redraw of a streaming piece, or the final render of a
// long reply, cost several layouts of it. While it shows rich text, this
// label keeps the text it is given (text() answers as for any label) but
// shows it from a document of its own: one parse per text, one layout per
// width, heights remembered per width, painted straight from that layout.
// The document may also come ready laid out from elsewhere (adopt). Mouse
// selection (double-click selects a word), Copy and link clicks work as on an
// ordinary selectable label. Plain text is shown by the label itself.
class _DocumentLabel final : public _SelectableLabel {
public:
    // own_plain: plain text is shown from the own document as well.
    explicit _DocumentLabel(bool own_plain = false) : own_plain_(own_plain) { reset_document(); }

    // Rich text from our document; plain text the ordinary way unless own_plain.
    void show_text(const QString& shown, bool rich) {
        if (!rich && !own_plain_) {
            own_ = false;
            doc_ = label_document(font());
            selection_ = QTextCursor();
            setTextFormat(Qt::PlainText);
            setText(shown);
            return;
        }
        if (own_ && shown == text() && (textFormat() == Qt::RichText) == rich) return;
        ensurePolished();  // the style sheet's font, before the document takes it
        // A fresh document has no layout yet, so filling it costs the parse
        // alone; refilling a laid-out one would lay it out at once as well.
        auto doc = label_document(font());
        if (rich) {
            doc->setHtml(shown);
        } else {
            doc->setPlainText(shown);
        }
        install(shown, rich, std::move(doc), -1, 0);
    }
    // A document filled with `shown` and laid out at `inner_width` (when
    // >= 0) to `height`, made on another thread and moved to this one.
    void adopt(const QString& shown, std::unique_ptr<QTextDocument> doc, int inner_width, int height) {
        ensurePolished();
        if (doc->defaultFont() != font()) {
            doc->setDefaultFont(font());
            inner_width = -1;
        }
        install(shown, true, std::move(doc), inner_width, height);
    }

    QString copy_text() const override {
        if (!own_) return _SelectableLabel::copy_text();
        if (selection_.hasSelection()) return selection_.selection().toPlainText();
        return doc_->toPlainText();
    }

    bool hasHeightForWidth() const override { return own_ || _SelectableLabel::hasHeightForWidth(); }
    int heightForWidth(int w) const override {
        if (!own_) return _SelectableLabel::heightForWidth(w);
        const QMargins m = contentsMargins();
        const int inner = std::max(0, w - m.left() - m.right());
        const auto known = heights_.constFind(inner);
        if (known != heights_.constEnd()) return *known + m.top() + m.bottom();
        lay_out(inner);
        return heights_.value(inner) + m.top() + m.bottom();
    }
    QSize sizeHint() const override {
        if (!own_) return _SelectableLabel::sizeHint();
        // The width it is laid out at already (no other layout for a hint),
        // else its box's, else 80 characters.
        const QMargins m = contentsMargins();
        const QWidget* box = parentWidget();
        const int w = laid_width_ >= 0                  ? laid_width_ + m.left() + m.right()
                      : box && box->width() > 0 ? box->width()
                                                : 80 * fontMetrics().averageCharWidth();
        return QSize(w, heightForWidth(w));
    }
    QSize minimumSizeHint() const override {
        if (!own_) return _SelectableLabel::minimumSizeHint();
        const QMargins m = contentsMargins();
        return QSize(m.left() + m.right(), m.top() + m.bottom() + fontMetrics().height());
    }

protected:
    void changeEvent(QEvent* event) override {
        _SelectableLabel::changeEvent(event);
        if (own_ && event->type() == QEvent::FontChange && doc_->defaultFont() != font()) {
            doc_->setDefaultFont(font());
            heights_.clear();
            laid_width_ = -1;
            updateGeometry();
        }
    }

    void paintEvent(QPaintEvent* event) override {
        if (!own_) return _SelectableLabel::paintEvent(event);
        QPainter p(this);
        drawFrame(&p);
        const QRect cr = contentsRect();
        lay_out(cr.width());
        QAbstractTextDocumentLayout::PaintContext ctx;
        ctx.palette = palette();
        ctx.palette.setColor(QPalette::Text, palette().color(foregroundRole()));
        if (selection_.hasSelection()) {
            QAbstractTextDocumentLayout::Selection sel;
            sel.cursor = selection_;
            sel.format.setBackground(palette().brush(QPalette::Highlight));
            sel.format.setForeground(palette().brush(QPalette::HighlightedText));
            ctx.selections.append(sel);
        }
        p.translate(cr.topLeft());
        ctx.clip = QRectF(event->rect().translated(-cr.topLeft())).intersected(QRectF(0, 0, cr.width(), cr.height()));
        p.setClipRect(ctx.clip);
        doc_->documentLayout()->draw(&p, ctx);
    }

    void mousePressEvent(QMouseEvent* event) override {
        if (!own_ || event->button() != Qt::LeftButton) return _SelectableLabel::mousePressEvent(event);
        const int at = position_at(event->position());
        press_anchor_ = anchor_at(event->position());
        selection_ = QTextCursor(doc_.get());
        selection_.setPosition(std::max(at, 0));
        selecting_ = at >= 0;
        update();
        event->accept();
    }
    void mouseMoveEvent(QMouseEvent* event) override {
        if (!own_) return _SelectableLabel::mouseMoveEvent(event);
        if (selecting_ && (event->buttons() & Qt::LeftButton)) {
            const int at = position_at(event->position());
            if (at >= 0 && at != selection_.position()) {
                selection_.setPosition(at, QTextCursor::KeepAnchor);
                press_anchor_.clear();  // a drag selects; it does not open links
                update();
            }
        } else {
            setCursor(anchor_at(event->position()).isEmpty() ? Qt::IBeamCursor : Qt::PointingHandCursor);
        }
        event->accept();
    }
    void mouseReleaseEvent(QMouseEvent* event) override {
        if (!own_ || event->button() != Qt::LeftButton) return _SelectableLabel::mouseReleaseEvent(event);
        selecting_ = false;
        const QString href = press_anchor_;
        press_anchor_.clear();
        if (!href.isEmpty() && !selection_.hasSelection() && anchor_at(event->position()) == href)
            emit linkActivated(href);
        event->accept();
    }
    void mouseDoubleClickEvent(QMouseEvent* event) override {
        if (!own_ || event->button() != Qt::LeftButton) return _SelectableLabel::mouseDoubleClickEvent(event);
        const int at = position_at(event->position());
        if (at < 0) return;
        selection_ = QTextCursor(doc_.get());
        selection_.setPosition(at);
        selection_.select(QTextCursor::WordUnderCursor);
        update();
        event->accept();
    }

private:
    void install(const QString& shown, bool rich, std::unique_ptr<QTextDocument> doc, int inner_width, int height) {
        selection_ = QTextCursor();
        press_anchor_.clear();
        selecting_ = false;
        // The label keeps the text for text() and Copy; its own document is
        // never filled, because nothing of the label that would read it runs.
        own_ = true;
        setTextFormat(rich ? Qt::RichText : Qt::PlainText);
        setText(shown);
        doc_ = std::move(doc);
        heights_.clear();
        laid_width_ = inner_width;
        if (inner_width >= 0) heights_.insert(inner_width, height);
        setCursor(Qt::IBeamCursor);
        setMouseTracking(rich);
        updateGeometry();
        update();
    }
    void reset_document() {
        doc_ = label_document(font());
        heights_.clear();
        laid_width_ = -1;
    }
    void lay_out(int inner_width) const {
        if (inner_width == laid_width_) return;
        doc_->setTextWidth(inner_width);
        laid_width_ = inner_width;
        heights_.insert(inner_width, static_cast<int>(std::ceil(doc_->size().height())));
    }
    QPointF doc_point(const QPointF& widget_point) const {
        const QRect cr = contentsRect();
        lay_out(cr.width());
        return widget_point - QPointF(cr.topLeft());
    }
    int position_at(const QPointF& widget_point) const {
        return doc_->documentLayout()->hitTest(doc_point(widget_point), Qt::FuzzyHit);
    }
    QString anchor_at(const QPointF& widget_point) const {
        return doc_->documentLayout()->anchorAt(doc_point(widget_point));
    }

    const bool own_plain_;
    bool own_ = false;
    std::unique_ptr<QTextDocument> doc_;
    mutable int laid_width_ = -1;
    mutable QHash<int, int> heights_;  // inner width -> document height
    QTextCursor selection_;
    QString press_anchor_;
    bool selecting_ = false;
};

namespace {

}  // namespace

// ---- small pieces -------------------------------------------------------------

_SelectableLabel::_SelectableLabel(const QString& text, QWidget* parent) : QLabel(text, parent) {
    setAttribute(Qt::WA_MacShowFocusRect, false);
}

QString _SelectableLabel::copy_text() const {
    if (hasSelectedText()) return selectedText();
    if (textFormat() == Qt::RichText || (textFormat() == Qt::AutoText && Qt::mightBeRichText(text()))) {
        QTextDocument doc;
        doc.setHtml(text());
        return doc.toPlainText();
    }
    return without_zwsp(text());
}

void _SelectableLabel::contextMenuEvent(QContextMenuEvent* event) {
    const QString text = copy_text();  // fixed when the menu is built
    QMenu* menu = popup_menu(window());
    QAction* copy = menu->addAction(QIcon::fromTheme(QStringLiteral("edit-copy")), qtr("message.copy"));
    connect(copy, &QAction::triggered, menu, [text] { copy_to_clipboard(text); });
    finalize_popup_menu(menu);
    menu->exec(event->globalPos());
    menu->deleteLater();
    event->accept();
}

_CopyIconButton::_CopyIconButton(std::function<QString()> text_source, QWidget* parent)
    : QWidget(parent), source_(std::move(text_source)) {
    setFixedSize(18, 18);
    setCursor(Qt::PointingHandCursor);
    flash_.setSingleShot(true);
    connect(&flash_, &QTimer::timeout, this, [this] {
        copied_ = false;
        update();
    });
}

void _CopyIconButton::setActive(bool active) {
    if (active == active_) return;
    active_ = active;
    setCursor(active ? Qt::PointingHandCursor : Qt::ArrowCursor);
    if (!active) hovered_ = false;
    update();
}

void _CopyIconButton::enterEvent(QEnterEvent* event) {
    QWidget::enterEvent(event);
    if (!active_) return;
    hovered_ = true;
    update();
}

void _CopyIconButton::leaveEvent(QEvent* event) {
    QWidget::leaveEvent(event);
    hovered_ = false;
    update();
}

void _CopyIconButton::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && active_ && rect().contains(event->position().toPoint())) {
        copy_to_clipboard(source_ ? source_() : QString());
        copied_ = true;
        flash_.start(COPIED_FLASH_MS);
        update();
    }
    QWidget::mouseReleaseEvent(event);
}

void _CopyIconButton::paintEvent(QPaintEvent*) {
    if (!active_ && !copied_) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing, true);
    const QColor ink(hovered_ ? "#1a1a2e" : "#8e8ea0");
    if (copied_) {
        QPen pen(ink, 1.4);
        pen.setCapStyle(Qt::RoundCap);
        pen.setJoinStyle(Qt::RoundJoin);
        p.setPen(pen);
        const QPointF pts[] = {{4.5, 9.5}, {7.5, 12.5}, {13.5, 5.5}};
        p.drawPolyline(pts, 3);
        return;
    }
    if (hovered_) {
        p.setPen(Qt::NoPen);
        p.setBrush(QColor("#eaeaef"));
        p.drawRoundedRect(QRectF(rect()), 5, 5);
    }
    p.setPen(QPen(ink, 1.2));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(QRectF(7.0, 3.5, 7.5, 7.5), 1.4, 1.4);
    p.drawRoundedRect(QRectF(3.5, 7.0, 7.5, 7.5), 1.4, 1.4);
}

AvatarLabel::AvatarLabel(const QString& letter_, const QColor& bg, QWidget* parent)
    : QWidget(parent), letter(letter_), bg_color(bg) {
    setFixedSize(_ASSISTANT_AVATAR_SIZE, _ASSISTANT_AVATAR_SIZE);
}

void AvatarLabel::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing, true);
    p.setPen(Qt::NoPen);
    p.setBrush(bg_color);
    p.drawEllipse(QRectF(rect()));
    QFont f = font();
    f.setPointSize(10);
    f.setBold(true);
    p.setFont(f);
    p.setPen(Qt::white);
    p.drawText(rect(), Qt::AlignCenter, letter);
}

QWidget* _assistant_row_leading_widget(bool show_avatar) {
    if (show_avatar) return new AvatarLabel(QStringLiteral("A"), QColor("#00b894"));
    auto* spacer = new QWidget;
    spacer->setFixedSize(_ASSISTANT_AVATAR_SIZE, 0);
    spacer->setAttribute(Qt::WA_TranslucentBackground, true);
    spacer->setStyleSheet(QStringLiteral("background: transparent;"));
    return spacer;
}

// ---- message rows ---------------------------------------------------------------

MessageBubble::MessageBubble(const QString& role_, const QString& text, bool show_avatar, QWidget* parent)
    : QFrame(parent), role(role_), raw_(text), show_avatar_(show_avatar) {
    setObjectName(QStringLiteral("msg_row_") + role);
    setFrameShape(QFrame::NoFrame);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
    stream_timer_.setSingleShot(true);
    connect(&stream_timer_, &QTimer::timeout, this, &MessageBubble::stream_redraw);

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

void MessageBubble::drop_pending_final() {
    ++final_generation_;
    final_pending_ = false;
    final_source_.clear();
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

// The final render of a long reply: the pipeline, the parse and the layout
// at the column's width run on the pool; the streamed pieces stay on show
// until the finished document replaces them in one step on this thread.
void MessageBubble::render_final_off_thread() {
    if (final_pending_ && final_source_ == raw_) return;
    const quint64 generation = ++final_generation_;
    final_pending_ = true;
    final_source_ = raw_;
    if (!final_carrier_) {
        // Outlives the row while a task holds it; deleted on this thread.
        final_carrier_ = std::shared_ptr<QObject>(new QObject, [](QObject* o) { o->deleteLater(); });
    }
    body_label->ensurePolished();
    const QMargins m = body_label->contentsMargins();
    const int inner_width = stream_box_ && stream_box_->width() > 0
                                ? std::max(0, stream_box_->width() - m.left() - m.right())
                                : -1;
    QThreadPool::globalInstance()->start([carrier = final_carrier_, self = QPointer<MessageBubble>(this),
                                          text = raw_, font = body_label->font(), inner_width, generation,
                                          gui = QThread::currentThread()]() mutable {
        const QString html = _markdown_to_html(text);
        std::unique_ptr<QTextDocument> doc = label_document(font);
        doc->setHtml(html);
        int height = 0;
        if (inner_width >= 0) {
            doc->setTextWidth(inner_width);
            height = static_cast<int>(std::ceil(doc->size().height()));
        }
        doc->moveToThread(gui);
        auto ready = std::make_shared<std::unique_ptr<QTextDocument>>(std::move(doc));
        QMetaObject::invokeMethod(
            carrier.get(),
            [self, html, ready, inner_width, height, generation] {
                if (self) self->adopt_final(generation, html, std::move(*ready), inner_width, height);
            },
            Qt::QueuedConnection);
    });
}

void MessageBubble::adopt_final(quint64 generation, const QString& html, std::unique_ptr<QTextDocument> doc,
                                int inner_width, int height) {
    if (generation != final_generation_) return;  // the text changed meanwhile
    final_pending_ = false;
    final_source_.clear();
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
        stream_layout_->addWidget(l);
        return l;
    };
    auto draw = [this](_DocumentLabel* l, const QString& text) {
        l->show_text(markdown_ ? _markdown_to_html(text) : text, markdown_);
    };
    if (!tail_label_) tail_label_ = make_label();

    // Freeze finished pieces so the next redraws only touch the open tail.
    for (int frozen = 0; frozen < kMaxFreezesPerRedraw; ++frozen) {
        const QString open = tail_prefix_ + raw_.mid(frozen_upto_);
        if (open.size() < 2 * kStreamPieceChars) break;
        const Cut cut = markdown_ ? find_cut(open, kStreamPieceChars) : find_plain_cut(open, kStreamPieceChars);
        if (cut.at <= tail_prefix_.size()) break;
        draw(tail_label_, open.left(cut.at) + cut.close);
        frozen_labels_.push_back(tail_label_);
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
    if (stream_box_) {
        stream_box_->hide();
        stream_box_->deleteLater();
    }
    stream_box_ = nullptr;
    stream_layout_ = nullptr;
    frozen_labels_.clear();
    tail_label_ = nullptr;
    tail_prefix_.clear();
    frozen_upto_ = 0;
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

// ---- thinking row -----------------------------------------------------------------

namespace {
constexpr double kDotRadius = 2.2, kDotPitch = 7.0;
constexpr int kTextDotGap = 8, kDots = 3, kPadX = 2, kPadY = 4;
const QColor kShimmerBase("#9aa0a6"), kShimmerAccent("#6c5ce7");
}  // namespace

_ThinkingShimmer::_ThinkingShimmer(QWidget* parent) : QWidget(parent), text(qtr("chat.thinking")) {
    QFont f = font();
    f.setPointSize(10);
    f.setWeight(QFont::DemiBold);
    setFont(f);
    const QFontMetricsF fm(f);
    const double ink = fm.boundingRect(text).width();
    const double dots_span = (kDots - 1) * kDotPitch + 2 * kDotRadius;
    setFixedSize(static_cast<int>(2 * kPadX + ink + kTextDotGap + dots_span),
                 std::max(28, static_cast<int>(fm.height()) + 2 * kPadY));
    connect(&timer_, &QTimer::timeout, this, &_ThinkingShimmer::tick);
    timer_.start(33);
}

void _ThinkingShimmer::tick() {
    shimmer_phase += 0.019;
    if (shimmer_phase > 1.25) shimmer_phase = -0.25;
    dot_phase += 0.18;
    update();
}

void _ThinkingShimmer::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing, true);
    p.setRenderHint(QPainter::TextAntialiasing, true);
    const QFontMetricsF fm(font());
    const double baseline = (height() + fm.ascent() - fm.descent()) / 2.0;
    QPainterPath path;
    path.addText(QPointF(kPadX, baseline), font(), text);
    const QRectF box = path.boundingRect();
    QLinearGradient grad(box.left(), 0, box.right(), 0);
    grad.setColorAt(0.0, kShimmerBase);
    grad.setColorAt(1.0, kShimmerBase);
    const double stops[3] = {shimmer_phase - 0.22, shimmer_phase, shimmer_phase + 0.22};
    for (int i = 0; i < 3; ++i)
        if (stops[i] > 0.0 && stops[i] < 1.0) grad.setColorAt(stops[i], i == 1 ? kShimmerAccent : kShimmerBase);
    p.setPen(Qt::NoPen);
    p.fillPath(path, grad);
    for (int i = 0; i < kDots; ++i) {
        const double t = (std::sin(dot_phase - 0.9 * i) + 1.0) / 2.0;
        QColor c = kShimmerAccent;
        c.setAlpha(static_cast<int>(80 + 150 * t));
        p.setBrush(c);
        const QPointF center(box.right() + kTextDotGap + kDotRadius + i * kDotPitch, height() / 2.0 - 1.5 * t);
        p.drawEllipse(center, kDotRadius, kDotRadius);
    }
}

ThinkingIndicator::ThinkingIndicator(bool show_avatar, QWidget* parent) : QFrame(parent) {
    setFrameShape(QFrame::NoFrame);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(20, 4, 20, 4);
    row->setSpacing(10);
    row->addWidget(_assistant_row_leading_widget(show_avatar), 0, Qt::AlignTop);
    shimmer_ = new _ThinkingShimmer;
    row->addWidget(shimmer_, 0, Qt::AlignTop);
    row->addStretch(1);
}

void ThinkingIndicator::stop() { shimmer_->stop(); }

// ---- tool rows ----------------------------------------------------------------------

namespace {

_SelectableLabel* detail_label(const QString& style) {
    auto* l = new _SelectableLabel;
    l->setWordWrap(true);
    l->setTextFormat(Qt::PlainText);
    l->setTextInteractionFlags(Qt::TextSelectableByMouse);
    l->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    l->setMinimumWidth(0);
    l->setStyleSheet(QStringLiteral("QLabel { font-family: %1; %2 }").arg(QLatin1String(kMonoFamily), style));
    return l;
}

QLabel* styled_label(const QString& text, const QString& style) {
    auto* l = new QLabel(text);
    l->setTextFormat(Qt::PlainText);
    l->setStyleSheet(QStringLiteral("QLabel { background: transparent; %1 }").arg(style));
    return l;
}

}  // namespace

_ToolChip::_ToolChip(const QString& name, const QString& id, QWidget* parent)
    : QFrame(parent), tool_id(id), tool_name(name), dev_mode_(user_options::is_developer_mode()) {
    setObjectName(QStringLiteral("tool_chip"));
    setAttribute(Qt::WA_Hover, true);
    setStyleSheet(QStringLiteral(
        "QFrame#tool_chip { background: #ffffff; border: 1px solid #e3e5ea; border-radius: 14px; }"
        "QFrame#tool_chip:hover { background: #fcfcfd; border: 1px solid #d7dbe3; }"
        "QFrame#tool_chip_detail { background: #f8faff; border: none; border-top: 1px solid #e8edf5; }"));
    auto* v = new QVBoxLayout(this);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(0);

    header_ = new QWidget;
    header_->setCursor(Qt::PointingHandCursor);
    header_->setAttribute(Qt::WA_StyledBackground, false);
    header_->installEventFilter(this);
    auto* h = new QHBoxLayout(header_);
    h->setContentsMargins(12, 6, 10, 6);
    h->setSpacing(8);
    status_glyph = styled_label(QStringLiteral("▸"), QStringLiteral("color: #b0b3bf; font-size: 11px;"));
    status_glyph->setFixedWidth(12);
    name_label = styled_label(name, QStringLiteral("color: #4a4a5a; font-size: 13px; font-weight: 600;"));
    status_label = styled_label(qtr("tool.streaming"), QStringLiteral("color: #9aa0a6; font-size: 12px;"));
    status_label->hide();  // kept for its text; the row never shows it
    arrow_label = styled_label(QStringLiteral("⌄"), QStringLiteral("color: #b0b3bf; font-size: 13px;"));
    arrow_label->setFixedWidth(14);
    arrow_label->setAlignment(Qt::AlignCenter);
    h->addWidget(status_glyph);
    h->addWidget(name_label);
    h->addWidget(status_label);
    h->addStretch(1);
    h->addWidget(arrow_label);
    v->addWidget(header_);

    auto* detail = new QFrame;
    detail->setObjectName(QStringLiteral("tool_chip_detail"));
    detail_ = detail;
    auto* d = new QVBoxLayout(detail_);
    d->setContentsMargins(12, 8, 12, 8);
    d->setSpacing(4);
    input_label = detail_label(QStringLiteral("color: #5a6a8a; font-size: 12px;"));
    result_label = detail_label(QStringLiteral("color: #2d3748; font-size: 12px;"));
    progress_label = detail_label(
        QStringLiteral("color: #6b46c1; background: #f5f0ff; font-size: 11px; border-radius: 4px; padding: 6px 8px;"));
    if (!dev_mode_) result_label->hide();
    progress_label->hide();
    d->addWidget(input_label);
    d->addWidget(result_label);
    d->addWidget(progress_label);
    detail_->hide();
    v->addWidget(detail_);
}

bool _ToolChip::eventFilter(QObject* watched, QEvent* event) {
    if (watched == header_ && event->type() == QEvent::MouseButtonPress) {
        toggle();
        return true;
    }
    return QFrame::eventFilter(watched, event);
}

void _ToolChip::set_expanded(bool expanded) {
    expanded_ = expanded;
    detail_->setVisible(expanded);
    arrow_label->setText(expanded ? QStringLiteral("⌃") : QStringLiteral("⌄"));
}

void _ToolChip::toggle() { set_expanded(!expanded_); }

void _ToolChip::set_input(const QString& input_json) {
    QString shown = input_json;
    try {
        const std::string raw = input_json.toStdString();
        const Json value = raw.empty() ? Json::object() : utils::parse_json_limited(raw);
        shown = QString::fromStdString(utils::dump_indented(value, 2));
    } catch (const std::exception&) {
        // Arguments that are still streaming (or are not JSON) show as given.
    }
    input_label->setText(_inject_breakpoints(qtr("tool.input") + QLatin1Char('\n') + shown));
}

void _ToolChip::mark_running() { status_label->setText(qtr("tool.running")); }

void _ToolChip::set_result(const QString& result) {
    status_glyph->setText(QStringLiteral("✓"));
    status_glyph->setStyleSheet(
        QStringLiteral("QLabel { background: transparent; color: #1f7a3a; font-size: 13px; font-weight: 600; }"));
    status_label->setText(qtr("tool.done"));
    status_label->setStyleSheet(
        QStringLiteral("QLabel { background: transparent; color: #1f7a3a; font-style: normal; font-size: 12px; }"));
    if (!dev_mode_) return;
    QString shown = result;
    if (char_count(result) > MAX_RESULT_CHARS)
        shown = first_chars(result, MAX_RESULT_CHARS) + QLatin1Char('\n') + qtr("tool.truncated");
    result_label->setText(_inject_breakpoints(qtr("tool.result") + QLatin1Char('\n') + shown));
}

void _ToolChip::append_progress(const QString& line) {
    if (line.isEmpty() || !dev_mode_) return;
    progress_.append(line);
    while (progress_.size() > MAX_PROGRESS_LINES) progress_.removeFirst();
    progress_label->setText(_inject_breakpoints(progress_.join(QLatin1Char('\n'))));
    progress_label->show();
    if (!expanded_) set_expanded(true);
}

_GuiActionLine::_GuiActionLine(const QString& display_text, const QString& status, QWidget* parent)
    : QFrame(parent) {
    setFrameShape(QFrame::NoFrame);
    auto* h = new QHBoxLayout(this);
    h->setContentsMargins(0, 2, 8, 2);
    h->setSpacing(8);
    text_ = styled_label(display_text, QStringLiteral("color: #4a5168; font-size: 12.5px; font-weight: 500;"));
    text_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    mark_ = styled_label(QString(), QStringLiteral("color: #c53030; font-size: 12px; font-weight: 600;"));
    mark_->hide();
    h->addWidget(text_);
    h->addStretch(1);
    h->addWidget(mark_);
    if (status == QLatin1String("failed")) set_status(status);
}

void _GuiActionLine::set_status(const QString& status) {
    if (status != QLatin1String("failed")) return;
    mark_->setText(QStringLiteral("✗"));
    mark_->show();
}

ToolCallWidget::ToolCallWidget(bool show_avatar, QWidget* parent) : QFrame(parent) {
    setFrameShape(QFrame::NoFrame);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(20, 2, 20, 2);
    row->setSpacing(10);
    row->addWidget(_assistant_row_leading_widget(show_avatar), 0, Qt::AlignTop);
    auto* container = new QWidget;
    container->setAttribute(Qt::WA_TranslucentBackground, true);
    box_ = new QVBoxLayout(container);
    box_->setContentsMargins(0, 0, 0, 0);
    box_->setSpacing(4);
    row->addWidget(container, 1);
}

_ToolChip* ToolCallWidget::add_tool_call(const QString& tool_name, const QString& tool_id) {
    auto* chip = new _ToolChip(tool_name, tool_id);
    box_->addWidget(chip);
    if (!chips_.contains(tool_id)) order_.append(tool_id);
    chips_[tool_id] = chip;
    return chip;
}

_GuiActionLine* ToolCallWidget::add_gui_action_line(const QString& display_text, const QString& status) {
    auto* line = new _GuiActionLine(display_text, status);
    box_->addWidget(line);
    return line;
}

_ToolChip* ToolCallWidget::chip(const QString& tool_id) const {
    auto it = chips_.find(tool_id);
    return it == chips_.end() ? nullptr : it.value().data();
}

void ToolCallWidget::update_tool_input(const QString& tool_id, const QString& input_json) {
    if (_ToolChip* c = chip(tool_id)) c->set_input(input_json);
}

void ToolCallWidget::mark_tool_running(const QString& tool_id) {
    if (_ToolChip* c = chip(tool_id)) c->mark_running();
}

void ToolCallWidget::update_tool_result(const QString& tool_id, const QString&, const QString& result) {
    if (_ToolChip* c = chip(tool_id)) c->set_result(result);
}

void ToolCallWidget::append_tool_progress(const QString& tool_id, const QString& line) {
    if (_ToolChip* c = chip(tool_id)) c->append_progress(line);
}

QString ToolCallWidget::summary_text() const {
    QStringList lines;
    for (const QString& id : order_)
        if (_ToolChip* c = chip(id)) lines << QStringLiteral("[Used tool: ") + c->tool_name + QLatin1Char(']');
    return lines.join(QLatin1Char('\n'));
}

QList<QWidget*> ToolCallWidget::items() const {
    QList<QWidget*> out;
    for (int i = 0; i < box_->count(); ++i)
        if (QWidget* w = box_->itemAt(i)->widget()) out << w;
    return out;
}

// ---- group footer and notices ---------------------------------------------------------

AssistantGroupFooter::AssistantGroupFooter(std::function<QString()> get_text, QWidget* parent) : QFrame(parent) {
    setFrameShape(QFrame::NoFrame);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(20, 0, 20, 2);
    row->setSpacing(10);
    row->addWidget(_assistant_row_leading_widget(false));
    button_ = new _CopyIconButton(std::move(get_text));
    row->addWidget(button_, 0, Qt::AlignLeft);
    row->addStretch(1);
}

void AssistantGroupFooter::setGetText(std::function<QString()> get_text) { button_->setTextSource(std::move(get_text)); }

SystemMessage::SystemMessage(const QString& text, bool is_error, QWidget* parent) : QFrame(parent) {
    setObjectName(is_error ? QStringLiteral("system_message_error") : QStringLiteral("system_message"));
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(60, 6, 60, 6);
    label_ = new _SelectableLabel(text);
    // Notices carry outside text (error messages): shown as text, never markup.
    label_->setTextFormat(Qt::PlainText);
    label_->setWordWrap(true);
    label_->setAlignment(Qt::AlignCenter);
    label_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    row->addWidget(label_);
}

}  // namespace zephra::ui
