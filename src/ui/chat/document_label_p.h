#pragma once

// The label that message rows show text with (private to src/ui/chat/).

#include "ui/chat/message_widget.h"
#include "ui/chat/reply_render/emoji_images.h"
#include "ui/chat/reply_render/reply_html.h"

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QClipboard>
#include <QHash>
#include <QMouseEvent>
#include <QResizeEvent>
#include <QPainter>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextDocumentFragment>

#include <memory>

namespace zephra::ui {

// A fresh document set up as a label sets up its own: no margin, word wrap;
// it reads no resource its text names.
inline std::unique_ptr<QTextDocument> label_document(const QFont& font) {
    std::unique_ptr<QTextDocument> doc = std::make_unique<OutsideTextDocument>();
    doc->setUndoRedoEnabled(false);
    doc->setDocumentMargin(0);
    doc->setDefaultFont(font);
    QTextOption opt = doc->defaultTextOption();
    // A run wider than the column breaks between characters rather than
    // running past the edge, where its end was cut off.
    opt.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    doc->setDefaultTextOption(opt);
    return doc;
}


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
            emoji_as_images(*doc);
        } else {
            doc->setPlainText(shown);
            emoji_as_images(*doc);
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

    // Rich text loses the zero-width spaces that let its longest runs wrap.
    QString copy_text() const override {
        if (!own_) return _SelectableLabel::copy_text();
        QString text = selection_.hasSelection()
                           ? text_with_emoji(*doc_, selection_.selectionStart(), selection_.selectionEnd())
                           : text_with_emoji(*doc_);
        if (textFormat() == Qt::RichText) text.remove(QChar(0x200B));
        return text;
    }

    // The document the label shows its text from (null while the label
    // shows plain text itself): for tests.
    const QTextDocument* document() const { return own_ ? doc_.get() : nullptr; }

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
        // The height is the text's at the width the label has once its row
        // has placed it: rows cap their height at the hint (their vertical
        // policy is "maximum"), so a hint taken at any other width cuts the
        // text or leaves a gap. Before that, the width it is laid out at
        // already (no other layout for a hint), else its box's, else 80
        // characters; the first resize asks the row again (resizeEvent).
        const QMargins m = contentsMargins();
        const QWidget* box = parentWidget();
        const int w = placed_width_ > 0                 ? placed_width_
                      : laid_width_ >= 0                ? laid_width_ + m.left() + m.right()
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

    void resizeEvent(QResizeEvent* event) override {
        _SelectableLabel::resizeEvent(event);
        if (width() == placed_width_) return;
        placed_width_ = width();
        // The hint follows the new width: let the row take it.
        if (own_) updateGeometry();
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
    int placed_width_ = 0;  // the width its row gave it last (0: not placed yet)
    mutable QHash<int, int> heights_;  // inner width -> document height
    QTextCursor selection_;
    QString press_anchor_;
    bool selecting_ = false;
};

}  // namespace zephra::ui
