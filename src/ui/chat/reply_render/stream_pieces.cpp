// Where a streamed reply's pieces end and what drawing them costs.
#include "ui/chat/reply_render/stream_pieces.h"

#include <QStringView>
#include <QTextBlock>
#include <QTextBoundaryFinder>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextList>

#include <algorithm>

#include "ui/chat/reply_render/markdown_bounds.h"

namespace zephra::ui::stream_pieces {

namespace {

bool is_fence_line(const QString& line) { return line.trimmed().startsWith(QStringLiteral("```")); }

// Whether the start of a line still arriving may become a table's
// delimiter row: nothing but its characters so far, and not longer than
// a piece.
bool could_become_delimiter_row(QStringView partial) {
    if (partial.size() >= kStreamPieceChars) return false;
    for (const QChar c : partial) {
        if (c != QLatin1Char('|') && c != QLatin1Char('-') && c != QLatin1Char(':') && c != QLatin1Char(' ') &&
            c != QLatin1Char('\t') && c != QLatin1Char('\r'))
            return false;
    }
    return true;
}

// A line as the blocks inside block quotes see it: without its line end's
// carriage return and without its quote markers (each ">" with the blank
// after it).
QStringView quoted_content(QStringView line) {
    if (line.endsWith(QLatin1Char('\r'))) line.chop(1);
    for (;;) {
        qsizetype i = 0;
        while (i < line.size() && i < 3 && line.at(i) == QLatin1Char(' ')) ++i;
        if (i >= line.size() || line.at(i) != QLatin1Char('>')) return line;
        ++i;
        if (i < line.size() && (line.at(i) == QLatin1Char(' ') || line.at(i) == QLatin1Char('\t'))) ++i;
        line = line.mid(i);
    }
}

// Whether `content` (a line inside its quotes) begins a list item.
bool starts_list_item(QStringView content) {
    const QStringView t = content.trimmed();
    if (t.size() >= 2 && (t.at(0) == QLatin1Char('-') || t.at(0) == QLatin1Char('*') || t.at(0) == QLatin1Char('+')) &&
        t.at(1).isSpace())
        return true;
    qsizetype i = 0;
    while (i < t.size() && i < 9 && t.at(i).isDigit()) ++i;
    return i > 0 && i + 1 < t.size() && (t.at(i) == QLatin1Char('.') || t.at(i) == QLatin1Char(')')) &&
           t.at(i + 1).isSpace();
}

// Whether `content` begins a block of its own, so that it cannot be a lazy
// line going on with the paragraph above it.
bool starts_block(QStringView content) {
    const QStringView t = content.trimmed();
    if (t.isEmpty() || starts_list_item(content)) return true;
    const QChar c = t.at(0);
    return c == QLatin1Char('#') || c == QLatin1Char('>') || c == QLatin1Char('`') || c == QLatin1Char('~') ||
           c == QLatin1Char('|') || c == QLatin1Char('<') || t.startsWith(QLatin1String("---")) ||
           t.startsWith(QLatin1String("***")) || t.startsWith(QLatin1String("___"));
}

// `at`, or the next place after it that ends a character as the reader
// sees one (never between a letter and its accent, inside an emoji
// sequence, or between the two halves of a flag). `text` begins at such a
// place.
qsizetype next_character_end(const QString& text, qsizetype at) {
    if (at <= 0 || at >= text.size()) return at;
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, text.left(std::min(text.size(), at + 64)));
    graphemes.setPosition(static_cast<int>(at));
    if (graphemes.isAtBoundary()) return at;
    const qsizetype next = graphemes.toNextBoundary();
    return next < 0 ? at : next;
}

}  // namespace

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
            // Not before an indented line (an item's next paragraph, which
            // the next piece would show outside its item), nor before a line
            // not yet begun.
            const bool indented_next = end >= text.size() || text.at(end).isSpace();
            if (!in_fence && blank && !prev_blank && line_start > 0 && !indented_next)
                return Cut{end, QString(), QString()};
            // Not right before the fence's closing line: the next piece
            // would open with an empty code box.
            const qsizetype next_nl = text.indexOf(QLatin1Char('\n'), end);
            const QString next = text.mid(end, next_nl < 0 ? -1 : next_nl - end).trimmed();
            const bool closes_next = next_nl >= 0 ? next.startsWith(QStringLiteral("```"))
                                                  : next.isEmpty() || next.startsWith(QLatin1Char('`'));
            if (in_fence && !is_fence_line(line) && !closes_next)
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

// What drawing a piece costs, roughly, in characters of prose: a line end
// makes Qt build a block, a table cell or a code span a lot more, emphasis
// and link brackets a span, other punctuation a little.
int draw_weight(QChar c) {
    switch (c.unicode()) {
    case '\n': return 12;
    case '|': return 32;
    case '`':
    case '[':
    case ']': return 8;
    case '*':
    case '_':
    case '~': return 5;
    case 0xFFFC: return 12;  // an object in a document: an emoji's image
    default:
        // A character outside the basic plane (an emoji, drawn from an
        // image of its own, a character of a fallback font) costs several
        // times a letter; other scripts (fallback fonts) a few times.
        if (c.isSurrogate()) return 5;
        if (c.isMark()) return 8;  // a mark on a mark on a letter: one cluster Qt shapes whole
        if (c.unicode() >= 128) return 2;
        return c.isPunct() ? 3 : 1;
    }
}

qsizetype weight_of(const QString& text, qsizetype from, qsizetype to) {
    qsizetype sum = 0;
    for (qsizetype i = from; i < to; ++i) sum += draw_weight(text.at(i));
    return sum;
}

// The index where the weight of `text` from `from` reaches `weight`; -1
// when it stays below.
qsizetype index_of_weight(const QString& text, qsizetype from, qsizetype weight) {
    qsizetype sum = 0;
    for (qsizetype i = from; i < text.size(); ++i) {
        sum += draw_weight(text.at(i));
        if (sum >= weight) return i + 1;
    }
    return -1;
}

// Where a heavy tail offers none of those places soon enough (a table or a
// list without a blank line, one line of thousands of characters), a piece
// is cut anyway, at or after `min_at`: at a line end (a table's rows go on
// under a copy of its header, a code fence is closed and opened again), or
// inside a longer line, after a blank if one comes soon. The pieces then
// draw the text in a slightly different form (a table in parts, a paragraph
// in two), only until the final render replaces them. Past `any_at` a line
// end that would split a list item's paragraph is taken too.
Cut find_forced_cut(const QString& text, qsizetype min_at, bool markdown, qsizetype any_at) {
    bool in_fence = false;
    QString fence_opener;
    bool in_table = false;
    QString header, delimiter;
    QString prev;
    bool prev_blank = true, prev_starts_paragraph = false;
    bool item_paragraph = false;  // the paragraph so far belongs to a list item
    qsizetype line_start = 0;
    while (markdown || line_start < min_at) {
        const qsizetype nl = text.indexOf(QLatin1Char('\n'), line_start);
        if (nl < 0) break;
        const QString line = text.mid(line_start, nl - line_start);
        const QStringView content = quoted_content(line);
        const bool blank = content.trimmed().isEmpty();
        const bool fence = markdown && is_fence_line(content.toString());
        bool table_begins = false;
        if (fence) {
            in_fence = !in_fence;
            fence_opener = in_fence ? line.trimmed() : QString();
            in_table = false;
        } else if (markdown && !in_fence) {
            if (blank) {
                in_table = false;
            } else if (!in_table && prev_starts_paragraph && markdown_table_delimiter_columns(content) > 0) {
                in_table = table_begins = true;
                header = prev;
                if (header.endsWith(QLatin1Char('\r'))) header.chop(1);
                delimiter = line;
                if (delimiter.endsWith(QLatin1Char('\r'))) delimiter.chop(1);
            }
        }
        if (blank || in_fence || fence) {
            item_paragraph = false;
        } else if (starts_list_item(content)) {
            item_paragraph = true;
        } else if (prev_blank) {
            item_paragraph = content.startsWith(QLatin1Char(' ')) || content.startsWith(QLatin1Char('\t'));
        }
        const qsizetype end = nl + 1;
        // No piece may end where the next piece would show something the
        // text does not hold: between a table's header and its delimiter
        // row (a table of its header alone, then its rows as a paragraph of
        // pipes), after a table's last row (the copy of its header put
        // before the next piece would stand alone), before a fence's
        // closing line (an empty code box), or before a line that goes on
        // with a list item's paragraph (it would show outside its item).
        // Where that next line is still arriving and may yet be one of
        // those, the cut waits for it.
        bool skip = false;
        if (markdown && end >= min_at && !fence && !table_begins) {
            const qsizetype next_nl = text.indexOf(QLatin1Char('\n'), end);
            const QStringView next = QStringView(text).mid(end, next_nl < 0 ? -1 : next_nl - end);
            const QStringView next_content = quoted_content(next);
            const bool complete = next_nl >= 0;
            const bool short_partial = !complete && next.size() < kStreamPieceChars;
            const QStringView lead = next_content.trimmed();
            if (in_fence) {
                skip = complete ? is_fence_line(next_content.toString())
                                : short_partial && (lead.isEmpty() || lead.startsWith(QLatin1Char('`')));
                if (skip && !complete) return Cut{};
            } else if (in_table) {
                skip = complete ? lead.isEmpty() : short_partial && lead.isEmpty();
                if (skip && !complete) return Cut{};
            } else if (!blank && prev_blank && complete && markdown_table_delimiter_columns(next_content) > 0) {
                skip = true;
            } else if (!blank && prev_blank && !complete && could_become_delimiter_row(next_content)) {
                return Cut{};
            } else if (item_paragraph && !blank && end < any_at) {
                if (!complete && short_partial) return Cut{};
                skip = !starts_block(next_content);
            }
        }
        if (end >= min_at && !fence && !table_begins && !skip) {
            if (in_fence) return Cut{end, QStringLiteral("```\n"), fence_opener + QLatin1Char('\n')};
            if (in_table) return Cut{end, QString(), header + QLatin1Char('\n') + delimiter + QLatin1Char('\n')};
            return Cut{end, QString(), QString()};
        }
        prev_starts_paragraph = !in_fence && !blank && prev_blank;
        prev = line;
        prev_blank = blank;
        line_start = end;
    }
    // Inside the last line.
    qsizetype at = std::max(line_start, min_at);
    constexpr qsizetype kBlankWindow = 64;
    for (qsizetype k = at; k < text.size() && k < at + kBlankWindow && text.at(k) != QLatin1Char('\n'); ++k) {
        if (text.at(k) == QLatin1Char(' ') || text.at(k) == QLatin1Char('\t')) {
            at = k + 1;
            break;
        }
    }
    at = next_character_end(text, at);
    if (at >= text.size()) return Cut{};
    if (in_fence) return Cut{at, QStringLiteral("\n```\n"), fence_opener + QLatin1Char('\n')};
    return Cut{at, QString(), QString()};
}

// The entries of the numbered list that a piece's document ends in, counted
// as its reader numbers them (0 when it ends in no such list at the top).
int numbered_entries_at_end(const QTextDocument& doc) {
    for (QTextBlock b = doc.lastBlock(); b.isValid(); b = b.previous()) {
        const QTextList* list = b.textList();
        if (!list && b.text().trimmed().isEmpty()) continue;
        if (list && list->format().indent() == 1)
            return list->format().style() == QTextListFormat::ListDecimal ? list->count() : 0;
        if (list || b.blockFormat().indent() > 0) continue;  // a nested list, an item's next paragraph
        return 0;
    }
    return 0;
}

// A piece that goes on with the numbered list of the piece before it
// counts on from `before`: Qt numbers every list from 1, so its list gets
// that many hidden entries ahead of its own. As in the whole reply, a list
// that reached the bound begins counting again.
void count_on_from(QTextDocument& doc, int before) {
    before %= MARKDOWN_MAX_LIST_ITEMS;
    const QTextBlock first = doc.begin();
    const QTextList* list = first.textList();
    if (before <= 0 || !list || list->format().indent() != 1 || list->format().style() != QTextListFormat::ListDecimal)
        return;
    QTextCursor at(first);
    at.beginEditBlock();
    for (int i = 0; i < before; ++i) at.insertBlock();
    at.endEditBlock();
    QTextBlock hidden = doc.begin();
    for (int i = 0; i < before && hidden.isValid(); ++i, hidden = hidden.next()) hidden.setVisible(false);
}

Cut next_cut(const QString& open, qsizetype reopened, bool markdown) {
    const qsizetype heavy_at = index_of_weight(open, reopened, kMaxOpenTailWeight);
    if (open.size() < 2 * kStreamPieceChars && heavy_at < 0) return Cut{};
    Cut cut = markdown ? find_cut(open, kStreamPieceChars) : find_plain_cut(open, kStreamPieceChars);
    if (heavy_at >= 0 && (cut.at < 0 || cut.at > heavy_at)) {
        // A paragraph's end within the bound first (small tables and
        // lists then stream whole, as they finally show), else a cut
        // inside the text.
        const qsizetype forced_at = index_of_weight(open, reopened, kForcedPieceWeight);
        const Cut soon = markdown ? find_cut(open, forced_at) : Cut{};
        const qsizetype any_at = index_of_weight(open, reopened, 2 * kMaxOpenTailWeight);
        cut = soon.at >= 0 && soon.at <= heavy_at
                  ? soon
                  : find_forced_cut(open, forced_at, markdown, any_at < 0 ? open.size() : any_at);
    }
    return cut;
}

QString opening_piece(const QString& text) {
    const qsizetype heavy_at = index_of_weight(text, 0, kMaxOpenTailWeight);
    Cut cut = find_cut(text, kStreamPieceChars);
    if (heavy_at >= 0 && (cut.at < 0 || cut.at > heavy_at)) {
        const qsizetype forced_at = index_of_weight(text, 0, kForcedPieceWeight);
        const Cut soon = find_cut(text, forced_at);
        const qsizetype any_at = index_of_weight(text, 0, 2 * kMaxOpenTailWeight);
        cut = soon.at >= 0 && soon.at <= heavy_at ? soon
                                                  : find_forced_cut(text, forced_at, true, any_at < 0 ? text.size() : any_at);
    }
    if (cut.at <= 0) return text.left(kStreamPieceChars);
    return text.left(cut.at) + cut.close;
}

}  // namespace zephra::ui::stream_pieces
