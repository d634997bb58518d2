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

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>

#include "ui/chat/reply_render/emoji_images.h"
#include "ui/chat/reply_render/markdown_bounds.h"
#include "ui/chat/reply_render/reply_html.h"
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

namespace {

bool time_oracle = false;

// The row's render: a document like its label's, laid out at a column's
// width and painted where it starts.
void render_as_the_row(const QString& text, bool check) {
    // The row's own document: its resources answered, its emoji drawn from
    // images, its runs wrapped anywhere when a word does not fit.
    ui::OutsideTextDocument doc;
    doc.setUndoRedoEnabled(false);
    doc.setDocumentMargin(0);
    QTextOption option = doc.defaultTextOption();
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    doc.setDefaultTextOption(option);
    doc.setHtml(ui::_markdown_to_html(text));
    ui::emoji_as_images(doc);
    doc.setTextWidth(560);
    (void)doc.size();
    QImage canvas(600, 300, QImage::Format_ARGB32_Premultiplied);
    QPainter painter(&canvas);
    QAbstractTextDocumentLayout::PaintContext context;
    context.clip = QRectF(0, 0, 600, 300);
    painter.setClipRect(context.clip);
    doc.documentLayout()->draw(&painter, context);
    if (check) check_bounds(doc);
}

double thread_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

template <typename F>
double cpu_seconds_of(F&& f) {
    const double start = thread_cpu_seconds();
    f();
    return thread_cpu_seconds() - start;
}

// An ordinary reply of `length` characters: paragraphs with emphasis, code
// spans and links, a short list, a code block and a small table.
QString ordinary_reply(qsizetype length) {
    static const QString piece = QStringLiteral(
        "## Steps\n\nFirst read the **whole** file with `open(path)` and check the [docs](https://example.com/a). "
        "Then go on with the next part, which takes *a while* on large inputs.\n\n"
        "1. Install the package.\n2. Run `make` in the folder.\n3. Open the result.\n\n"
        "```python\ndef read(path):\n    with open(path) as f:\n        return f.read()\n```\n\n"
        "| name | size |\n|---|---|\n| a.txt | 12 KB |\n| b.txt | 3 KB |\n\n");
    QString out;
    while (out.size() < length) out += piece;
    return out.left(std::max<qsizetype>(length, 1));
}

// What an ordinary reply of about `length` characters costs, read and (if
// `rendered`) rendered: measured once per size class, the dearer of two
// runs (a generous measure).
std::pair<double, double> ordinary_cost(qsizetype length, bool rendered) {
    static std::map<std::pair<qsizetype, bool>, std::pair<double, double>> measured;
    const qsizetype size_class = (length / 2048 + 1) * 2048;
    const auto key = std::make_pair(size_class, rendered);
    if (const auto it = measured.find(key); it != measured.end()) return it->second;
    const QString reply = ordinary_reply(size_class);
    std::pair<double, double> cost{0, 0};
    for (int run = 0; run < 2; ++run) {
        cost.first = std::max(cost.first, cpu_seconds_of([&] {
            QTextDocument doc;
            ui::import_markdown(doc, reply);
        }));
        if (rendered) cost.second = std::max(cost.second, cpu_seconds_of([&] { render_as_the_row(reply, false); }));
    }
    measured[key] = cost;
    return cost;
}

// A cost past this many times an ordinary reply's, and past the floor, is a
// finding; the slower of the input's runs is measured again first. Shapes
// the bounds let through cost a fixed factor more than prose (a table of
// 4000 cells, the dearest, about 20 times in this build): what grows faster
// than its length passes any factor soon enough.
constexpr double kTimeFactor = 30.0;
constexpr double kTimeFloorSeconds = 0.5;

void judge_time(const char* what, double cost, double ordinary, qsizetype length, const std::function<void()>& again) {
    const double limit = std::max(kTimeFloorSeconds, kTimeFactor * ordinary);
    if (cost <= limit) return;
    cost = std::min(cost, cpu_seconds_of(again));
    if (cost <= limit) return;
    char message[256];
    std::snprintf(message, sizeof message,
                  "%s of %lld characters took %.3f s of CPU where an ordinary reply of that length takes %.3f s",
                  what, static_cast<long long>(length), cost, ordinary);
    throw std::logic_error(message);
}

}  // namespace

void set_chat_markdown_time_oracle(bool on) { time_oracle = on; }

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
    const bool rendered = bytes.size() <= kRenderedInputBytes;
    const auto read = [&] {
        QTextDocument doc;
        ui::import_markdown(doc, text);
        check_bounds(doc);
    };
    const double read_cost = cpu_seconds_of(read);
    double render_cost = 0;
    if (rendered) render_cost = cpu_seconds_of([&] { render_as_the_row(text, true); });
    if (!time_oracle) return;
    const auto [ordinary_read, ordinary_render] = ordinary_cost(text.size(), rendered);
    judge_time("reading a reply", read_cost, ordinary_read, text.size(), read);
    if (rendered)
        judge_time("rendering a reply", render_cost, ordinary_render, text.size(),
                   [&] { render_as_the_row(text, false); });
}

}  // namespace zephra::fuzz
