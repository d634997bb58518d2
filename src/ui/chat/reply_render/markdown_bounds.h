#pragma once

// What assistant text may hand Qt's Markdown reader and rich-text document.
//
// Qt's reading of a reply and the document it builds cost time linear in
// the text, except for a few shapes whose cost grows with the square (or
// worse) of one count: how deep lists nest (the HTML import matches the
// style rules of every element against all its ancestors), how many items
// one list holds and how many rows one table holds (every new item or row
// revisits the ones before it). A reply a model writes to be read stays far
// inside the bounds below and reaches Qt exactly as written. A degenerate
// reply (a model repeating "- " thousands of times, or a fetched page that
// told it to) is cut into shapes of bounded size before Qt sees it, so it
// costs about what an ordinary reply of its length costs; the stored text
// is never changed.

#include <QString>
#include <QStringView>

class QTextDocument;

namespace zephra::ui {

// Lists nest at most this deep (more would not read well either: each level
// indents the text further). The marker of a deeper item is shown as text
// in the deepest item.
inline constexpr int MARKDOWN_MAX_LIST_DEPTH = 8;
// One list holds at most this many items; the next item begins a list of
// its own, which looks the same (an ordered one counts from 1 again, as Qt
// numbers every list from 1).
inline constexpr int MARKDOWN_MAX_LIST_ITEMS = 500;
// One table holds at most this many cells below its header; the next row
// begins a table of its own under a copy of the header.
inline constexpr int MARKDOWN_MAX_TABLE_CELLS = 2000;
// A reply's tables together hold at most this many cells as written (each
// costs Qt a frame of its own to read, lay out and draw): past it the rows
// left are shown as text.
inline constexpr int MARKDOWN_MAX_REPLY_TABLE_CELLS = 4000;

// A line breaks at most this many characters after its last chance to
// break: a longer run of text without one (a word thousands of characters
// long, emphasis markers without a blank between them) is one line that is
// laid out and drawn whole at every paint, however little of it shows.
inline constexpr int MARKDOWN_MAX_UNBROKEN_RUN = 200;

// The text to give Qt's Markdown reader for `markdown`: after
// confine_reply_html (reply_html.h: raw HTML shown as text but for a few
// inline tags), the text itself when it stays inside the bounds above (the
// usual case), else a copy where a list marker beyond the nesting bound is escaped
// (it reads as text), and an invisible HTML comment, or a blank line and a
// copy of the header, ends a list or table where it reaches its bound. Line
// ends may be LF, CRLF or CR, as for Qt's reader. A list can be cut only
// where an item begins: when one item alone would give its list more
// entries than the bound (thousands of lines of code in one item), the
// text comes back unchanged and `*plain`, when given, is set: it is to be
// shown as plain text.
QString bound_markdown(const QString& markdown, bool* plain = nullptr);

// `html` (the export of a rendered reply) with a zero-width space after
// every MARKDOWN_MAX_UNBROKEN_RUN characters of text that has no blank space
// or tag between them, outside code blocks (whose lines never wrap); the
// same QString when no run is that long. Only runs wider than any column
// are touched: they overflowed it and were cut off, now they wrap.
QString break_long_runs(const QString& html);

// The number of columns of a table's delimiter row ("| --- | :---: |") as
// Qt's reader counts them; 0 when `line` is no delimiter row.
int markdown_table_delimiter_columns(QStringView line);

// Fills `doc` (emptied first) with Qt's reading of `markdown` (GitHub
// dialect) after bound_markdown, in one edit, no list nested deeper than
// the bound; with the text as plain text when bound_markdown says so. Qt's reader inserts a reply
// piece by piece through a text cursor, and a cursor outside an edit lays
// out its paragraph so far after every piece to place itself: a paragraph of
// thousands of pieces (emphasis, code spans, links, escapes) cost the square
// of their number. Inside one edit the cursor is placed once, at its end;
// the document is the same.
void import_markdown(QTextDocument& doc, const QString& markdown);

// The second half of import_markdown: fills `doc` with Qt's reading of
// `bounded` (what bound_markdown made of `markdown`) in one edit; when the
// document Qt built passes a bound all the same, with `markdown` as plain
// text.
void read_bounded_markdown(QTextDocument& doc, const QString& bounded, const QString& markdown);

}  // namespace zephra::ui
