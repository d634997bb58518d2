#include "ui_readers.h"

#include <QAbstractTextDocumentLayout>
#include <QImage>
#include <QPainter>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextFrame>
#include <QTextList>
#include <QTextOption>
#include <QTextTable>

#include <stdexcept>
#include <string>

#include "ui/chat/markdown_bounds.h"
#include "ui/chat/message_widget.h"

namespace zephra::fuzz {

const std::vector<Reader>& ui_readers() {
    static const std::vector<Reader> all = {
        {"chat_markdown", feed_chat_markdown},
    };
    return all;
}

const Reader* find_ui_reader(std::string_view name) {
    for (const auto& r : ui_readers())
        if (name == r.name) return &r;
    return nullptr;
}

namespace {

// Inputs up to this size are also rendered as the row renders them; every
// input is read and its document checked (rendering costs a hundred times
// more, and the sanitizers several times that).
constexpr std::size_t kRenderedInputBytes = 16 * 1024;

void check_tables(QTextFrame* frame, int& body_cells) {
    for (QTextFrame* child : frame->childFrames()) {
        if (const auto* table = qobject_cast<QTextTable*>(child)) {
            body_cells += (table->rows() - 1) * table->columns();
            if (body_cells > ui::MARKDOWN_MAX_REPLY_TABLE_CELLS)
                throw std::logic_error("tables of " + std::to_string(body_cells) + " cells in all reached Qt");
            // Its bound of cells below one header row.
            if (table->rows() * table->columns() > ui::MARKDOWN_MAX_TABLE_CELLS + table->columns())
                throw std::logic_error("a table of " + std::to_string(table->rows()) + " rows and " +
                                       std::to_string(table->columns()) + " columns reached Qt");
        }
        check_tables(child, body_cells);
    }
}

// What reached Qt keeps to the bounds.
// `depth`: also how deep lists nest (Qt's reader alone nests a list after
// one read without text a level deeper; import_markdown undoes that).
void check_bounds(const QTextDocument& doc, bool depth = true) {
    for (QTextBlock block = doc.begin(); block.isValid(); block = block.next()) {
        if (const QTextList* list = block.textList()) {
            if (depth && list->format().indent() > ui::MARKDOWN_MAX_LIST_DEPTH)
                throw std::logic_error("a list nested " + std::to_string(list->format().indent()) + " deep reached Qt");
            if (list->count() > ui::MARKDOWN_MAX_LIST_ITEMS)
                throw std::logic_error("a list of " + std::to_string(list->count()) + " items reached Qt");
        }
    }
    int body_cells = 0;
    check_tables(doc.rootFrame(), body_cells);
}

}  // namespace

void feed_chat_markdown(std::string_view bytes) {
    const QString text = QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size()));
    // The reading of the text foresees every shape: what it hands Qt's
    // reader keeps to the bounds (import_markdown would fall back to plain
    // text otherwise, after paying for one reading).
    bool plain = false;
    const QString bounded = ui::bound_markdown(text, &plain);
    if (!plain) {
        QTextDocument raw;
        QTextCursor edit(&raw);
        edit.beginEditBlock();
        raw.setMarkdown(bounded, QTextDocument::MarkdownDialectGitHub);
        edit.endEditBlock();
        check_bounds(raw, false);
    }
    QTextDocument read;
    ui::import_markdown(read, text);
    check_bounds(read);
    if (bytes.size() > kRenderedInputBytes) return;

    // As the row shows it: a document like its label's, laid out at a
    // column's width and painted where it starts.
    QTextDocument doc;
    doc.setUndoRedoEnabled(false);
    doc.setDocumentMargin(0);
    QTextOption option = doc.defaultTextOption();
    option.setWrapMode(QTextOption::WordWrap);
    doc.setDefaultTextOption(option);
    doc.setHtml(ui::_markdown_to_html(text));
    doc.setTextWidth(560);
    (void)doc.size();
    QImage canvas(600, 300, QImage::Format_ARGB32_Premultiplied);
    QPainter painter(&canvas);
    QAbstractTextDocumentLayout::PaintContext context;
    context.clip = QRectF(0, 0, 600, 300);
    painter.setClipRect(context.clip);
    doc.documentLayout()->draw(&painter, context);
    check_bounds(doc);
}

}  // namespace zephra::fuzz
