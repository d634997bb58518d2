// The final render of a long reply: prepared off the GUI thread, laid out on
// it in slices.
#include "ui/chat/reply_render/final_render.h"

#include <QAbstractTextDocumentLayout>
#include <QEvent>
#include <QList>
#include <QTextBlock>
#include <QTextBoundaryFinder>
#include <QTextCursor>
#include <QTextList>

#include <algorithm>

#include "ui/chat/document_label_p.h"
#include "ui/chat/reply_render/emoji_images.h"
#include "ui/chat/reply_render/markdown_html.h"
#include "ui/chat/reply_render/stream_pieces.h"

namespace zephra::ui::final_render {

using stream_pieces::draw_weight;
using stream_pieces::weight_of;

namespace {

// Qt lays a block out whole, at once: a paragraph of thousands of emoji (a
// colour glyph each, tens of times a letter's cost) held the thread for
// seconds in one step. The final render lays such a paragraph out as
// several, each of this weight at most (some tens of milliseconds; ordinary
// paragraphs and code stay far below it): it wraps where one ends.
constexpr qsizetype kMaxBlockWeight = 40000;

void split_costly_blocks(QTextDocument& doc) {
    QTextCursor edit(&doc);
    edit.beginEditBlock();
    for (QTextBlock block = doc.begin(); block.isValid(); block = block.next()) {
        const QString text = block.text();
        if (text.size() * 12 < kMaxBlockWeight) continue;  // no character weighs more than 12
        if (weight_of(text, 0, text.size()) <= kMaxBlockWeight) continue;
        // Where the weight so far passes the bound, at the next end of a
        // character (a code block's next line end).
        const bool code = block.blockFormat().nonBreakableLines();
        QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, text);
        QList<int> cuts;
        qsizetype weight = 0, past = 0;  // `past`: units since the weight passed the bound
        for (qsizetype i = 0; i < text.size(); ++i) {
            weight += draw_weight(text.at(i));
            if (weight < kMaxBlockWeight || i + 1 >= text.size()) continue;
            // (A character of hundreds of marks is cut all the same.)
            const bool at_end = code ? text.at(i) == QChar::LineSeparator
                                     : (graphemes.setPosition(int(i + 1)), graphemes.isAtBoundary()) ||
                                           (++past > 64 && !text.at(i).isHighSurrogate());
            if (!at_end) continue;
            past = 0;
            cuts << int(i + 1);
            weight = 0;
        }
        const int start = block.position();
        for (auto cut = cuts.crbegin(); cut != cuts.crend(); ++cut) {
            edit.setPosition(start + *cut);
            if (code) edit.deletePreviousChar();  // the line end becomes the block end
            edit.insertBlock();
            // A part of a list item is no item of its own.
            if (QTextList* list = edit.block().textList()) list->remove(edit.block());
        }
        block = doc.findBlock(start);
        for (int i = 0; i < cuts.size(); ++i) block = block.next();
    }
    edit.endEditBlock();
}

// Qt's document layout lays out what it has not laid out yet on a timer of
// its own, each step twice the one before (the last ones hold the thread for
// as long as the whole); the final render takes the steps itself, so the
// layout's timer events are kept from it.
const char* const kLayoutTimerHeld = "layout_timer_held";

class LayoutTimerHeld final : public QObject {
public:
    explicit LayoutTimerHeld(QObject* parent) : QObject(parent) { setObjectName(kLayoutTimerHeld); }
    bool eventFilter(QObject*, QEvent* event) override { return event->type() == QEvent::Timer; }
};

// What one slice of the final layout asks Qt to lay out, in characters of
// the document; Qt goes on to its next check point (a couple of thousand
// pixels of text at most), so a slice costs a few milliseconds.
constexpr int kFinalLayoutSliceChars = 2000;


}  // namespace

bool never_laid_out(const QTextDocument& doc) {
    // No layout: no font engine of the thread that filled it is held in it.
    return doc.findChild<QAbstractTextDocumentLayout*>(QString(), Qt::FindDirectChildrenOnly) == nullptr;
}

Prepared prepare(const QString& text, const QFont& font) {
    Prepared out;
    out.html = _markdown_to_html(text);
    out.doc = label_document(font);
    out.doc->setHtml(out.html);  // parsed only: no layout exists yet
    emoji_as_images(*out.doc);
    split_costly_blocks(*out.doc);
    return out;
}

void set_width(QTextDocument& doc, int width) {
    const bool first = never_laid_out(doc);
    doc.setTextWidth(width);
    if (!first) return;
    // The layout is made at that width, and lays out its first step.
    QAbstractTextDocumentLayout* layout = doc.documentLayout();
    layout->installEventFilter(new LayoutTimerHeld(layout));
}

bool lay_out_slice(QTextDocument& doc, int& laid_upto) {
    const int end = doc.characterCount() - 1;
    laid_upto = std::min(end, laid_upto + kFinalLayoutSliceChars);
    doc.documentLayout()->blockBoundingRect(doc.findBlock(laid_upto));
    return laid_upto >= end;
}

void release_layout(QTextDocument& doc) {
    if (never_laid_out(doc)) return;
    QAbstractTextDocumentLayout* layout = doc.documentLayout();
    // A deleted filter is taken off its object.
    delete layout->findChild<QObject*>(QString::fromLatin1(kLayoutTimerHeld), Qt::FindDirectChildrenOnly);
}

}  // namespace zephra::ui::final_render
