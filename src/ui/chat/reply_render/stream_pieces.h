#pragma once

// A streamed reply's pieces: where one ends so that the next can be drawn
// on its own and both show what the whole reply shows, and what drawing one
// costs (its weight), so that no redraw of a streaming row holds the GUI
// thread long, whatever the text. Pure text functions, but for the two that
// carry a numbered list from one piece's document to the next.

#include <QString>

class QTextDocument;

namespace zephra::ui::stream_pieces {

// A piece of the streaming view ends where the next piece can be drawn on
// its own: at a blank line outside code fences, or, inside a long fence, at
// a line end (the fence is closed and opened again around the cut).
struct Cut {
    qsizetype at = -1;     // characters of the text that the frozen piece takes
    QString close;         // appended to the frozen piece
    QString reopen;        // put before the remaining text
};


// A piece is cut, where it can be, once it holds this many characters.
inline constexpr qsizetype kStreamPieceChars = 1000;
// An open tail that weighs this much (draw_weight) is cut at once, a piece
// of at least two thirds of it frozen: no redraw of the tail costs more
// than a few milliseconds, however dense its text.
inline constexpr qsizetype kMaxOpenTailWeight = 2400;
inline constexpr qsizetype kForcedPieceWeight = kMaxOpenTailWeight * 2 / 3;
// Pieces frozen per event-loop turn weigh this much at most: a burst that
// arrived since the last redraw is frozen over as many turns as it takes,
// one right after the other, and the tail is drawn once it is short again.
inline constexpr qsizetype kMaxFrozenWeightPerTurn = kMaxOpenTailWeight;


// The first place, `min_piece` characters on or later, where a piece can
// end: a paragraph's end outside code, or a line end inside a long fence
// (closed and opened again around the cut); none (at -1) when there is none
// yet.
Cut find_cut(const QString& text, qsizetype min_piece);
// Plain streaming text is cut at the first line end past the piece size.
Cut find_plain_cut(const QString& text, qsizetype min_piece);
// A cut inside a heavy tail that has no such place soon enough; see the
// definition.
Cut find_forced_cut(const QString& text, qsizetype min_at, bool markdown, qsizetype any_at);
// Where the open tail `open` of a streaming row (its first `reopened`
// characters put back before it by the cut before) is cut now: at -1, or at
// most `reopened`, when no piece is due yet.
Cut next_cut(const QString& open, qsizetype reopened, bool markdown);
// The first piece of `text` as the streamed view would cut it.
QString opening_piece(const QString& text);

// What drawing a character costs Qt, roughly, in characters of prose.
int draw_weight(QChar c);
qsizetype weight_of(const QString& text, qsizetype from, qsizetype to);
// The index where the weight of `text` from `from` reaches `weight`; -1
// when it stays below.
qsizetype index_of_weight(const QString& text, qsizetype from, qsizetype weight);

// The entries of the numbered list that a piece's document ends in (0 when
// it ends in no such list at the top).
int numbered_entries_at_end(const QTextDocument& doc);
// A piece that goes on with the numbered list of the piece before it
// counts on from `before` (hidden entries ahead of its own).
void count_on_from(QTextDocument& doc, int before);

}  // namespace zephra::ui::stream_pieces
