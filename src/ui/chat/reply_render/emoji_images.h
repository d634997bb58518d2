#pragma once

// Colour emoji in a reply, drawn from images made once per emoji.
//
// Qt keeps no glyph cache for a colour bitmap font (the emoji font): every
// time a colour emoji is laid out or painted, its picture is decoded from
// the font again, about a hundred and fifty times what a letter costs. A
// reply of a few thousand emoji then held the window for seconds at every
// layout and every repaint of the screen it filled. So the HTML a row
// shows names each colour emoji as an image of our own scheme, and the
// row's document answers it with a picture drawn once per emoji and font:
// laying out and painting it then costs what an image costs.
//
// The images go into the parsed document, not into its HTML: Qt's HTML
// import moves a cursor back over each image it inserts, and that reads the
// whole paragraph again (the square of the images in a paragraph).

#include <QFont>
#include <QImage>
#include <QString>
#include <QStringView>

class QTextDocument;

namespace zephra::ui {

// The scheme of the images that stand for emoji; never a file.
inline constexpr char kEmojiImageScheme[] = "zephra-emoji";

// Whether a character (as the reader sees one: a grapheme cluster) is an
// emoji that Qt draws from the colour font: a flag, a pictograph of the
// emoji blocks, or anything asking for emoji presentation (U+FE0F) or
// making a keycap.
bool is_colour_emoji(QStringView cluster);

// Each colour emoji of `doc` (just filled, on any thread: no layout is
// made) becomes an image of the scheme above, in the character format it
// had (a link stays a link). Linear in the document.
void emoji_as_images(QTextDocument& doc);

// The emoji an image name of that scheme stands for; empty for any other
// name, or one that is not an emoji written so. `font`, when given, takes
// the size the name gives.
QString emoji_of_image_name(const QString& name, QFont* font = nullptr);

// The emoji drawn as `font` draws it, at the screens' pixel ratio, sized
// as the glyph's advance and the font's height. On the GUI thread only (a
// blank image elsewhere); kept for the next use.
QImage emoji_image(const QString& emoji, const QFont& font);

// The plain text of `doc` from `from` to `to` (document positions), its
// emoji images written as the emoji they stand for; to -1: the end.
QString text_with_emoji(const QTextDocument& doc, int from = 0, int to = -1);

}  // namespace zephra::ui
