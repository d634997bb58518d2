#include "ui/chat/message_widget.h"
#include "ui/chat/message_widget_p.h"
#include "ui/chat/document_label_p.h"
#include "ui/chat/markdown_bounds.h"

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

constexpr qsizetype kStreamPieceChars = 1000;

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
    default:
        // A character outside the basic plane (emoji, flags: a colour glyph
        // each) costs Qt's layout tens of times a letter; other scripts
        // (fallback fonts) a few times.
        if (c.isSurrogate()) return 12;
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

// An open tail that weighs this much (draw_weight) is cut at once, a piece
// of at least two thirds of it frozen: no redraw of the tail costs more
// than a few milliseconds, however dense its text.
constexpr qsizetype kMaxOpenTailWeight = 2400;
constexpr qsizetype kForcedPieceWeight = kMaxOpenTailWeight * 2 / 3;
// Pieces frozen per event-loop turn weigh this much at most: a burst that
// arrived since the last redraw is frozen over as many turns as it takes,
// one right after the other, and the tail is drawn once it is short again.
constexpr qsizetype kMaxFrozenWeightPerTurn = kMaxOpenTailWeight;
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
        doc_label_->show_text(_markdown_to_html(opening_piece(raw_)), true);
        render_final_off_thread();
        return;
    }
    show_plain(raw_);
    if (markdown_ && !raw_.isEmpty()) render_markdown_full();
}

// The first piece of `text` as the streamed view would cut it.
QString MessageBubble::opening_piece(const QString& text) {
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

}  // namespace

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
        QString html = _markdown_to_html(text);
        std::unique_ptr<QTextDocument> doc = label_document(font);
        doc->setHtml(html);  // parsed only: no layout exists yet
        split_costly_blocks(*doc);
        doc->moveToThread(gui);
        auto ready = std::make_shared<std::unique_ptr<QTextDocument>>(std::move(doc));
        QMetaObject::invokeMethod(
            carrier.get(),
            [self, html = std::move(html), ready, generation] {
                if (self) self->lay_out_final(generation, html, std::move(*ready));
            },
            Qt::QueuedConnection);
    });
}

namespace {

// Qt's document layout lays out what it has not laid out yet on a timer of
// its own, each step twice the one before (the last ones hold the thread for
// as long as the whole); the final render takes the steps itself, so the
// layout's timer events are kept from it.
class LayoutTimerHeld final : public QObject {
public:
    using QObject::QObject;
    bool eventFilter(QObject*, QEvent* event) override { return event->type() == QEvent::Timer; }
};

// What one slice of the final layout asks Qt to lay out, in characters of
// the document; Qt goes on to its next check point (a couple of thousand
// pixels of text at most), so a slice costs a few milliseconds.
constexpr int kFinalLayoutSliceChars = 2000;

// Whether `doc` was never laid out: it has no layout, so no font engine of
// the thread that filled it is held anywhere in it.
bool never_laid_out(const QTextDocument& doc) {
    return doc.findChild<QAbstractTextDocumentLayout*>(QString(), Qt::FindDirectChildrenOnly) == nullptr;
}

}  // namespace

void MessageBubble::lay_out_final(quint64 generation, const QString& html, std::unique_ptr<QTextDocument> doc) {
    if (generation != final_generation_ || !final_pending_) return;  // the text changed meanwhile
    if (!never_laid_out(*doc)) {
        // Never drawn: made again here.
        doc = label_document(body_label->font());
        doc->setHtml(html);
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
        final_doc_->setTextWidth(final_width_);
        // The layout is made at that width, and lays out its first step.
        QAbstractTextDocumentLayout* layout = final_doc_->documentLayout();
        layout->installEventFilter(new LayoutTimerHeld(layout));
    }
    const int end = final_doc_->characterCount() - 1;
    final_laid_upto_ = std::min(end, final_laid_upto_ + kFinalLayoutSliceChars);
    final_doc_->documentLayout()->blockBoundingRect(final_doc_->findBlock(final_laid_upto_));
    ++final_layout_slices_;
    if (final_laid_upto_ < end) {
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
        final_doc_->setTextWidth(width);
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
        const qsizetype heavy_at = index_of_weight(open, reopened, kMaxOpenTailWeight);
        if (open.size() < 2 * kStreamPieceChars && heavy_at < 0) break;
        Cut cut = markdown_ ? find_cut(open, kStreamPieceChars) : find_plain_cut(open, kStreamPieceChars);
        if (heavy_at >= 0 && (cut.at < 0 || cut.at > heavy_at)) {
            // A paragraph's end within the bound first (small tables and
            // lists then stream whole, as they finally show), else a cut
            // inside the text.
            const qsizetype forced_at = index_of_weight(open, reopened, kForcedPieceWeight);
            const Cut soon = markdown_ ? find_cut(open, forced_at) : Cut{};
            const qsizetype any_at = index_of_weight(open, reopened, 2 * kMaxOpenTailWeight);
            cut = soon.at >= 0 && soon.at <= heavy_at
                      ? soon
                      : find_forced_cut(open, forced_at, markdown_, any_at < 0 ? open.size() : any_at);
        }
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
