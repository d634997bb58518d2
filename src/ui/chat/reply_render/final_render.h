#pragma once

// The final render of a long reply, in two halves that never meet on one
// thread's layout: made off the GUI thread (the HTML and a document parsed
// from it, never laid out, its costliest paragraphs in parts), then laid
// out on the GUI thread a slice at a time. A document laid out on one
// thread keeps that thread's font engines, which go when the thread ends:
// it is never drawn or measured on another.

#include <QFont>
#include <QString>
#include <QTextDocument>

#include <memory>

namespace zephra::ui::final_render {

struct Prepared {
    QString html;                        // what the row's label shows
    std::unique_ptr<QTextDocument> doc;  // `html` parsed, never laid out
};

// Any thread: the HTML of `text` and its document in `font`.
Prepared prepare(const QString& text, const QFont& font);
// Whether `doc` was never laid out (it holds no thread's font engines).
bool never_laid_out(const QTextDocument& doc);

// GUI thread: lay `doc` out at `width` from now on (no layout is made yet).
void set_width(QTextDocument& doc, int width);
// Lays out one slice past `laid_upto` (a position, moved on); true once the
// whole is laid out.
bool lay_out_slice(QTextDocument& doc, int& laid_upto);
// Hands the layout's own timers back once the slices are done: it reports
// its size on a timer that only its own timer event stops, so a layout kept
// from them would spin the event loop for as long as it lives.
void release_layout(QTextDocument& doc);

}  // namespace zephra::ui::final_render
