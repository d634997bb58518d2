#pragma once

// What of a reply's raw HTML, images and resources reaches Qt's rich text.
//
// Qt's Markdown reader (GitHub dialect) hands the HTML a reply holds to its
// HTML import as it is: elements nested thousands deep (tables, lists,
// blocks, spans) cost the square of their depth or more to read and lay
// out, and the export recurses through them. And a rich-text document
// with no parent to answer it reads every image, background or style sheet
// it names as a local file, whole: `![x](/dev/zero)` fills memory, a FIFO
// or `/dev/ptmx` blocks the thread for ever.

#include <QString>
#include <QTextDocument>
#include <QUrl>
#include <QVariant>

namespace zephra::ui {

// `markdown` with its raw HTML shown as text, except for a few inline tags
// without attributes (b, i, em, strong, u, s, sub, sup, kbd, code, small,
// br) that nest at most MARKDOWN_MAX_LIST_DEPTH deep. A tag is shown as
// text by a zero-width space after its "<": Qt's reader then reads no HTML
// there, and in code (where the reader takes no HTML anyway) the text looks
// the same. Autolinks are left alone; `<br>` outside code becomes `<br/>`
// (Qt's reader loses the rest of the paragraph after a bare one). Linear in
// the text; the same QString when it holds no "<".
QString confine_reply_html(const QString& markdown);

// `html` (the export of a reply's document) with every image shown as its
// alternative text (its address when it has none).
QString images_as_text(const QString& html);

// A document for text from outside: every resource its text names (image,
// background, style sheet) is answered here, by a blank image or an empty
// text; nothing is read from a file, a device or the network.
class OutsideTextDocument final : public QTextDocument {
public:
    using QTextDocument::QTextDocument;

protected:
    QVariant loadResource(int type, const QUrl& name) override;
};

}  // namespace zephra::ui
