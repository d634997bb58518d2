// The bounds of what assistant text hands Qt: ordinary replies reach Qt's
// reader exactly as written; lists nested too deep, lists and tables too
// long and runs without a place to break are cut into bounded shapes that
// keep every word; the reader fills its document in one edit.
#include <gtest/gtest.h>

#include <QSet>
#include <QTextBlock>
#include <QTextBoundaryFinder>
#include <QTextDocument>
#include <QTextFrame>
#include <QTextList>
#include <QTextTable>

#include <algorithm>

#include "ui/chat/reply_render/markdown_bounds.h"
#include "ui/chat/reply_render/reply_html.h"
#include "ui/chat/message_widget.h"

using namespace zephra::ui;

namespace {

// What Qt was handed, read back from the document it built.
struct DocShape {
    int list_depth = 0;     // deepest list
    int list_items = 0;     // most items in one list
    int table_cells = 0;    // most cells in one table
    int tables = 0;
    int longest_run = 0;    // characters without a place to break, outside code blocks
};

void shape_of_frame(QTextFrame* frame, DocShape& shape) {
    for (QTextFrame* child : frame->childFrames()) {
        if (auto* table = qobject_cast<QTextTable*>(child)) {
            ++shape.tables;
            shape.table_cells = std::max(shape.table_cells, table->rows() * table->columns());
        }
        shape_of_frame(child, shape);
    }
}

bool bounds_test_breaks(QChar c) {
    return c == QLatin1Char(' ') || c == QLatin1Char('\t') || c == QChar(0x200B) || c == QChar::LineSeparator ||
           (c.unicode() >= 0x2E80 && c.unicode() <= 0x9FFF);
}

DocShape shape_of(const QTextDocument& doc) {
    DocShape shape;
    for (QTextBlock b = doc.begin(); b.isValid(); b = b.next()) {
        if (QTextList* list = b.textList()) {
            shape.list_depth = std::max(shape.list_depth, list->format().indent());
            shape.list_items = std::max(shape.list_items, list->count());
        }
        if (b.blockFormat().nonBreakableLines()) continue;
        int run = 0;
        for (const QChar c : b.text()) {
            run = bounds_test_breaks(c) ? 0 : run + 1;
            shape.longest_run = std::max(shape.longest_run, run);
        }
    }
    shape_of_frame(doc.rootFrame(), shape);
    return shape;
}

DocShape shape_of_html(const QString& html) {
    QTextDocument doc;
    doc.setHtml(html);
    return shape_of(doc);
}

QString bounds_test_table(int rows, int columns = 3) {
    QString out = QStringLiteral("|") + QStringLiteral(" h |").repeated(columns) + "\n|" +
                  QStringLiteral("---|").repeated(columns) + "\n";
    for (int r = 0; r < rows; ++r) {
        out += QStringLiteral("|");
        for (int c = 0; c < columns; ++c) out += QStringLiteral(" r%1c%2 |").arg(r).arg(c);
        out += "\n";
    }
    return out;
}

}  // namespace

// Replies a model writes to be read reach Qt exactly as written, up to the
// edge of every bound; so they look exactly as before.
TEST(MarkdownBounds, OrdinaryRepliesReachQtAsWritten) {
    QString nested8;  // eight levels, the bound, by indentation
    for (int level = 0; level < MARKDOWN_MAX_LIST_DEPTH; ++level)
        nested8 += QString(level * 2, ' ') + QStringLiteral("- level %1\n").arg(level + 1);
    const QString cases[] = {
        "# Title\n\nSome **bold**, *italic*, `code` and a [link](https://example.com).\n",
        nested8,
        QStringLiteral("- ").repeated(MARKDOWN_MAX_LIST_DEPTH) + "eight on one line",
        "1. one\n   - a\n     > quoted\n     > - in a quote\n2. two\n\n   continued\n3. three\n",
        QStringLiteral("- item\n").repeated(MARKDOWN_MAX_LIST_ITEMS),
        QStringLiteral("1. item\n").repeated(MARKDOWN_MAX_LIST_ITEMS) + "\nafter\n",
        // Items of a list and of lists around it, each within the bound.
        QStringLiteral("- a\n").repeated(400) + QStringLiteral("* b\n").repeated(400) + "\n" +
            QStringLiteral("- c\n  - d\n").repeated(300),
        bounds_test_table(MARKDOWN_MAX_TABLE_CELLS / 3),
        bounds_test_table(10) + "\n" + bounds_test_table(10),
        // Markers in code and HTML are no markers.
        "```\n" + QString("    - ").repeated(40) + "x\n```\n",
        "    " + QStringLiteral("- ").repeated(40) + "indented code\n",
        // (A reply's raw HTML reads as text: within the bound, as written.)
        "<div>\n" + QStringLiteral("- ").repeated(MARKDOWN_MAX_LIST_DEPTH) + "html\n</div>\n",
        "~~~md\n" + QStringLiteral("- x\n").repeated(MARKDOWN_MAX_LIST_ITEMS + 10) + "~~~\n",
        "- - -\n* * * *\n",  // thematic breaks, not lists
        QString("word ").repeated(2000),
        "See https://example.com/" + QString(150, 'x') + " for more.",
        QString::fromUtf8("中文").repeated(3000),
        "\r\n- crlf\r\n  - nested\r\n",
        "- first line  \n  second line\\\n  third\n- next  \n",  // hard breaks within the bound
    };
    for (const QString& md : cases) {
        SCOPED_TRACE(md.left(60).toStdString());
        EXPECT_EQ(bound_markdown(md), confine_reply_html(md));
        QTextDocument doc;
        doc.setMarkdown(md, QTextDocument::MarkdownDialectGitHub);
        const QString html = doc.toHtml();
        EXPECT_EQ(break_long_runs(html), html);
    }
}

// Past a bound the text Qt gets is cut, every word kept.
TEST(MarkdownBounds, ShapesPastTheBoundsAreCutKeepingTheText) {
    struct Case {
        const char* name;
        QString md;
        QString last_words;  // still shown
    };
    QString deep_by_indent;
    for (int level = 0; level < 40; ++level) deep_by_indent += QString(level * 2, ' ') + QStringLiteral("- level%1\n").arg(level);
    const Case cases[] = {
        {"bullets on one line", QStringLiteral("- ").repeated(4000) + "word", "word"},
        {"numbers on one line", QStringLiteral("1. ").repeated(2000) + "word", "word"},
        {"bullets and quotes", QStringLiteral("> - ").repeated(1000) + "word", "word"},
        {"plus and star", QStringLiteral("+ * ").repeated(500) + "word", "word"},
        {"by indentation", deep_by_indent, "level39"},
        {"with tabs", QStringLiteral("-\t").repeated(300) + "word", "word"},
        {"cr line ends", QString(deep_by_indent).replace('\n', '\r'), "level39"},
        // Qt's reader nests each list after one without text a level deeper.
        {"empty lists", QStringLiteral("-\n*\n").repeated(500) + "- last\n", "last"},
        {"lists of headings", QStringLiteral("1. # a\n2) # b\n").repeated(300) + "- last\n", "last"},
        {"long list", QStringLiteral("- a\n").repeated(1200) + "- last\n", "last"},
        {"long ordered list", QStringLiteral("1) a\n").repeated(1200) + "1) last\n", "last"},
        {"long nested list", "- top\n" + QStringLiteral("  - a\n").repeated(1200) + "  - last\n", "last"},
        {"long list in a quote", QStringLiteral("> - a\n").repeated(1200) + "> - last\n", "last"},
        {"long table", bounds_test_table(3000), "r2999c2"},
        {"wide long table", bounds_test_table(250, 40), "r249c39"},
        {"table in a quote", "> | a | b |\n> |---|---|\n" + QStringLiteral("> | x | y |\n").repeated(2100) + "> | end | z |\n",
         "end"},
        {"emphasis openers", QStringLiteral("a*").repeated(6000), "aaaa"},
        {"code-span openers", QStringLiteral("`a").repeated(5000), "aaaa"},
        {"one long word", QString(10000, 'x') + " end", "end"},
        // Each hard break in an item is one more entry of its list.
        {"hard breaks in an item", "- a  \n" + QStringLiteral("b  \n").repeated(3000) + "last\n", "last"},
        {"backslash breaks in an item", "1. a\\\n" + QStringLiteral("b\\\n").repeated(3000) + "last\n", "last"},
        {"code in an item", "- ```\n" + QStringLiteral("  x\n").repeated(3000) + "  last\n  ```\n", "last"},
        {"indented code in items", QStringLiteral("-         code\n").repeated(300) + "-     code\n" +
                                       QStringLiteral("        more\n").repeated(400) + "- last\n", "last"},
        {"quoted lines in an item", "- a\n  > q\n" + QStringLiteral("  >\n  > r\n").repeated(1500) + "- last\n", "last"},
        {"lazy hard breaks among items",
         QStringLiteral("- a\n").repeated(300) + "-a  \n-a\n" + QStringLiteral("- a\n").repeated(300) + "- last\n", "last"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTextDocument doc;
        import_markdown(doc, c.md);
        const DocShape shape = shape_of(doc);
        EXPECT_LE(shape.list_depth, MARKDOWN_MAX_LIST_DEPTH);
        EXPECT_LE(shape.list_items, MARKDOWN_MAX_LIST_ITEMS);
        // Each table holds its bound of cells below a copy of its header.
        EXPECT_LE(shape.table_cells, MARKDOWN_MAX_TABLE_CELLS + 2 * 40);
        const QString html = _markdown_to_html(c.md);
        const DocShape shown = shape_of_html(html);
        EXPECT_LE(shown.longest_run, MARKDOWN_MAX_UNBROKEN_RUN);
        QTextDocument rendered;
        rendered.setHtml(html);
        EXPECT_TRUE(rendered.toPlainText().contains(c.last_words));
    }
}

// A list can only be cut where an item begins: one item holding more of its
// entries than the bound makes the reply plain text, its text whole; an
// item within the bound stays Markdown.
TEST(MarkdownBounds, OneItemPastTheBoundReadsAsPlainText) {
    const QString within = "1. step\n   ```\n" + QStringLiteral("   line\n").repeated(400) + "   ```\n2. next\n";
    const QString past = "1. step\n   ```\n" + QStringLiteral("   line\n").repeated(3000) + "   ```\n2. next\n";
    bool plain = true;
    EXPECT_EQ(bound_markdown(within, &plain), within);
    EXPECT_FALSE(plain);
    EXPECT_EQ(bound_markdown(past, &plain), past);
    EXPECT_TRUE(plain);

    QTextDocument doc;
    import_markdown(doc, past);
    EXPECT_EQ(doc.toPlainText(), past);
    import_markdown(doc, within);
    EXPECT_EQ(shape_of(doc).list_depth, 1);
}

// A list cut at its bound goes on as a list of its own that shows the same
// items; a table goes on under a copy of its header.
TEST(MarkdownBounds, CutListsKeepTheirItemsAndCutTablesTheirHeader) {
    const QString list = QStringLiteral("- item\n").repeated(MARKDOWN_MAX_LIST_ITEMS * 2 + 1);
    QTextDocument doc;
    import_markdown(doc, list);
    QSet<QTextList*> lists;
    int items = 0;
    for (QTextBlock b = doc.begin(); b.isValid(); b = b.next()) {
        if (b.textList()) {
            lists.insert(b.textList());
            ++items;
            EXPECT_EQ(b.text(), "item");
        } else {
            EXPECT_TRUE(b.text().isEmpty()) << b.text().toStdString();
        }
    }
    EXPECT_EQ(items, MARKDOWN_MAX_LIST_ITEMS * 2 + 1);
    EXPECT_EQ(lists.size(), 3);

    const int rows = MARKDOWN_MAX_TABLE_CELLS / 3 + 5;
    QTextDocument tables;
    import_markdown(tables, bounds_test_table(rows));
    const DocShape shape = shape_of(tables);
    EXPECT_EQ(shape.tables, 2);
    int body_rows = 0, headers = 0;
    for (QTextFrame* f : tables.rootFrame()->childFrames()) {
        auto* t = qobject_cast<QTextTable*>(f);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->cellAt(0, 0).firstCursorPosition().block().text(), "h");
        ++headers;
        body_rows += t->rows() - 1;
    }
    EXPECT_EQ(headers, 2);
    EXPECT_EQ(body_rows, rows);

    // Past the reply's share of cells the rows left, and tables after
    // them, are text; every row still shows.
    const QString many = bounds_test_table(MARKDOWN_MAX_REPLY_TABLE_CELLS / 3 + 100) + "\n" + bounds_test_table(5);
    QTextDocument spent;
    import_markdown(spent, many);
    int body_cells = 0;
    for (QTextFrame* f : spent.rootFrame()->childFrames()) {
        if (auto* t = qobject_cast<QTextTable*>(f)) body_cells += (t->rows() - 1) * t->columns();
    }
    EXPECT_LE(body_cells, MARKDOWN_MAX_REPLY_TABLE_CELLS);
    const QString text = spent.toPlainText();
    EXPECT_TRUE(text.contains(QStringLiteral("r%1c2").arg(MARKDOWN_MAX_REPLY_TABLE_CELLS / 3 + 99)));
    EXPECT_TRUE(text.contains("r4c2"));
    // Two ordinary tables are tables.
    QTextDocument two;
    import_markdown(two, bounds_test_table(40, 6) + "\n" + bounds_test_table(40, 6));
    EXPECT_EQ(shape_of(two).tables, 2);
}

// Qt's reader inserts a reply piece by piece; outside one edit it laid out
// the paragraph after every piece (the square of their number).
TEST(MarkdownBounds, TheReaderFillsItsDocumentInOneEdit) {
    for (const QString& md : {QStringLiteral("`a ").repeated(3000), QStringLiteral("[x](https://e.com) ").repeated(2000),
                              QStringLiteral("\\\\").repeated(3000), QStringLiteral("a*").repeated(3000)}) {
        // A document counts its edits (revision()): the reply comes in one;
        // Qt's own reading makes (and places its cursor after) one per piece.
        QTextDocument doc;
        import_markdown(doc, md);
        QTextDocument plain;
        plain.setMarkdown(md, QTextDocument::MarkdownDialectGitHub);
        EXPECT_EQ(doc.revision(), 1) << md.left(20).toStdString();
        EXPECT_GT(plain.revision(), 1000);
        EXPECT_EQ(doc.toHtml(), plain.toHtml());
    }
}

TEST(MarkdownBounds, LongRunsGetAPlaceToBreakOutsideCode) {
    const QChar z(0x200B);
    const QString head = "<html><head><style>p { x: y; }</style></head><body>";
    const int n = MARKDOWN_MAX_UNBROKEN_RUN;
    struct Case {
        QString in, out;
    };
    const Case cases[] = {
        {head + "<p>" + QString(n, 'a') + "</p>", head + "<p>" + QString(n, 'a') + z + "</p>"},
        {head + "<p>" + QString(n - 1, 'a') + "</p>", head + "<p>" + QString(n - 1, 'a') + "</p>"},
        // Spans do not end a run; a block or a blank does; an entity is one.
        {head + "<p>" + QString(n / 2, 'a') + "<span style=\"x\">" + QString(n / 2, 'b') + "</span></p>",
         head + "<p>" + QString(n / 2, 'a') + "<span style=\"x\">" + QString(n / 2, 'b') + z + "</span></p>"},
        {head + "<p>" + QString(n - 1, 'a') + "</p><p>" + QString(n - 1, 'b') + "</p>",
         head + "<p>" + QString(n - 1, 'a') + "</p><p>" + QString(n - 1, 'b') + "</p>"},
        {head + "<p>" + QString(n - 1, 'a') + " " + QString(n - 1, 'b') + "</p>",
         head + "<p>" + QString(n - 1, 'a') + " " + QString(n - 1, 'b') + "</p>"},
        {head + "<p>" + QString(n - 1, 'a') + "&amp;b</p>", head + "<p>" + QString(n - 1, 'a') + "&amp;" + z + "b</p>"},
        // Code blocks never wrap; CJK text breaks by itself.
        {head + "<pre>" + QString(3 * n, 'c') + "</pre>", head + "<pre>" + QString(3 * n, 'c') + "</pre>"},
        {head + "<p>" + QString::fromUtf8("中").repeated(3 * n) + "</p>",
         head + "<p>" + QString::fromUtf8("中").repeated(3 * n) + "</p>"},
        // Nothing before the body counts.
        {"<style>" + QString(3 * n, 's') + "</style><body>x", "<style>" + QString(3 * n, 's') + "</style><body>x"},
    };
    for (const Case& c : cases) EXPECT_EQ(break_long_runs(c.in), c.out) << c.in.right(80).toStdString();
}

namespace {

// The longest stretch of `text` a line cannot break in, in UTF-16 units.
qsizetype bounds_test_longest_unbreakable(const QString& text) {
    QTextBoundaryFinder lines(QTextBoundaryFinder::Line, text);
    qsizetype longest = 0, from = 0;
    for (qsizetype at = lines.toNextBoundary(); at >= 0; at = lines.toNextBoundary()) {
        qsizetype end = at;
        while (end > from && (text.at(end - 1).isSpace() || text.at(end - 1) == QChar(0x200B))) --end;
        longest = std::max(longest, end - from);
        from = at;
    }
    return longest;
}

QString bounds_test_body_text(const QString& html) {
    QTextDocument doc;
    doc.setHtml(html);
    return doc.toPlainText();
}

}  // namespace

// A zero-width space goes only between two characters as the reader sees
// them, and only into a run no line could break in.
TEST(MarkdownBounds, LongRunsBreakBetweenCharactersAndOnlyWhereNothingElseCan) {
    const QChar z(0x200B);
    const QString head = "<html><head></head><body><p>";
    const QString tail = "</p></body></html>";
    const auto u = [](const char* s) { return QString::fromUtf8(s); };
    struct Case {
        const char* name;
        QString text;
        bool needs_breaks;
    };
    const Case cases[] = {
        {"letters and combining accents", "x" + u("e\xCC\x81").repeated(400), true},
        {"keycaps", u("1\xEF\xB8\x8F\xE2\x83\xA3").repeated(300), true},
        {"emoji with variation selectors", u("\xE2\x9D\xA4\xEF\xB8\x8F").repeated(300), false},
        {"a row of emoji", u("\xF0\x9F\x98\x80").repeated(500), false},
        {"skin tones", u("\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD").repeated(200), false},
        {"regional indicators", u("\xF0\x9F\x87\xA6").repeated(1000), false},
        {"flags", u("\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA").repeated(300), false},
        {"Tibetan", u("\xE0\xBD\x96\xE0\xBD\x80\xE0\xBE\xB2\xE0\xBC\x8B\xE0\xBD\xA4\xE0\xBD\xB2\xE0\xBD\xA6\xE0\xBC\x8B")
                        .repeated(200), false},
        {"Latin letters", QString(1000, 'x'), true},
        {"a URL breaks after its hyphens", "https://example.com/" + QStringLiteral("segment-").repeated(100), false},
        {"a query without one", "https://example.com/?q=" + QString(500, 'q'), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString out = break_long_runs(head + c.text + tail);
        QString text = out.mid(head.size(), out.size() - head.size() - tail.size());
        EXPECT_EQ(QString(text).remove(z), c.text);
        EXPECT_EQ(text.contains(z), c.needs_breaks);
        // Each break falls between two characters.
        QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, c.text);
        qsizetype at = 0;
        for (const QChar ch : text) {
            if (ch == z) {
                graphemes.setPosition(at);
                EXPECT_TRUE(graphemes.isAtBoundary()) << at;
            } else {
                ++at;
            }
        }
        // What the row shows breaks within the bound (a character longer
        // than the bound is one unit).
        EXPECT_LE(bounds_test_longest_unbreakable(bounds_test_body_text(out)), MARKDOWN_MAX_UNBROKEN_RUN);
    }
}

// Columns count as Qt's reader counts them, however many; a table wider
// than a row can show keeps to the bounds of cells.
TEST(MarkdownBounds, WideTablesKeepToTheBounds) {
    for (const int columns : {3, 128, 129, 2000}) {
        const QString delimiter = "|" + QStringLiteral("---|").repeated(columns);
        QTextDocument raw;
        raw.setMarkdown("|" + QStringLiteral("h|").repeated(columns) + "\n" + delimiter + "\n",
                        QTextDocument::MarkdownDialectGitHub);
        const auto frames = raw.rootFrame()->childFrames();
        ASSERT_EQ(frames.size(), 1);
        EXPECT_EQ(markdown_table_delimiter_columns(delimiter), qobject_cast<QTextTable*>(frames.front())->columns());
    }
    struct Case {
        int rows, columns;
    };
    for (const Case c : {Case{790, 129}, Case{4, 2000}, Case{40, 300}}) {
        SCOPED_TRACE(c.columns);
        const QString md = bounds_test_table(c.rows, c.columns);
        QTextDocument doc;
        import_markdown(doc, md);
        int body_cells = 0;
        for (QTextFrame* f : doc.rootFrame()->childFrames()) {
            if (auto* t = qobject_cast<QTextTable*>(f)) {
                EXPECT_LE((t->rows() - 1) * t->columns(), MARKDOWN_MAX_TABLE_CELLS);
                body_cells += (t->rows() - 1) * t->columns();
            }
        }
        EXPECT_LE(body_cells, MARKDOWN_MAX_REPLY_TABLE_CELLS);
        EXPECT_TRUE(doc.toPlainText().contains(QStringLiteral("r%1c%2").arg(c.rows - 1).arg(c.columns - 1)));
    }
}

// A table Qt builds past a bound all the same makes the reply plain text:
// the check looks where the tables are, after the edit.
TEST(MarkdownBounds, ATableQtBuildsPastABoundShowsAsPlainText) {
    const QString md = bounds_test_table(MARKDOWN_MAX_TABLE_CELLS / 3 + 10);
    QTextDocument doc;
    read_bounded_markdown(doc, md, md);
    EXPECT_TRUE(doc.rootFrame()->childFrames().isEmpty());
    EXPECT_EQ(doc.toPlainText(), md);
    // Within the bounds it stays a table.
    const QString small = bounds_test_table(20);
    read_bounded_markdown(doc, small, small);
    EXPECT_EQ(doc.rootFrame()->childFrames().size(), 1);
}

// A code block with empty lines is one block, its empty lines kept.
TEST(MarkdownBounds, ACodeBlockWithEmptyLinesIsOneBox) {
    const QString html = _markdown_to_html("Run:\n\n```python\ndef f():\n    x = 1\n\n\n    return x\n```\n\n- a\n\n  ```\n  b\n\n  c\n  ```\n");
    EXPECT_EQ(html.count("<pre"), 2) << html.toStdString();
    EXPECT_FALSE(html.contains("-qt-paragraph-type:empty; margin-top:0px; margin-bottom:0px; margin-left:12px"));
    QTextDocument doc;
    doc.setHtml(html);
    EXPECT_TRUE(doc.toPlainText().contains(QString::fromUtf8("def f():\u2028    x = 1\u2028\u2028\u2028    return x")) ||
                doc.toPlainText().contains("def f():\n    x = 1\n\n\n    return x"))
        << doc.toPlainText().toStdString();
}

// What follows an item's first paragraph in a loose list is no entry of
// the list in Qt's reading (its blocks stand beside the list): however
// long, such an item reaches Qt as written and shows as Qt reads it.
TEST(MarkdownBounds, LooseItemsHoldingLongBlocksShowAsQtReadsThem) {
    const auto code = [](int lines) {
        return "1. Save this as `gen.py`:\n\n   ```python\n" + QStringLiteral("   print(i)\n").repeated(lines) +
               "   ```\n2. Run it.\n";
    };
    const QString cases[] = {
        code(MARKDOWN_MAX_LIST_ITEMS - 2),
        code(MARKDOWN_MAX_LIST_ITEMS - 1),
        code(3000),
        "1. Intro\n\n   " + QStringLiteral("line  \n   ").repeated(MARKDOWN_MAX_LIST_ITEMS + 100) + "end\n2. next\n",
        "- Notes:\n\n" + QStringLiteral("  para  \n  more\n\n").repeated(MARKDOWN_MAX_LIST_ITEMS + 100) + "- last\n",
        // Loose because its items stand apart; the code follows a blank line.
        "- one\n\n- two\n\n      indented\n" + QStringLiteral("      code\n").repeated(MARKDOWN_MAX_LIST_ITEMS + 10) +
            "- three\n",
        // Loose only from a blank line after the long item.
        "1. Save this:\n   ```\n" + QStringLiteral("   x\n").repeated(MARKDOWN_MAX_LIST_ITEMS + 10) + "   ```\n\n2. Run it.\n",
    };
    for (const QString& md : cases) {
        SCOPED_TRACE(md.left(40).toStdString());
        bool plain = true;
        EXPECT_EQ(bound_markdown(md, &plain), md);
        EXPECT_FALSE(plain);
        QTextDocument qt;
        qt.setMarkdown(md, QTextDocument::MarkdownDialectGitHub);
        QTextDocument ours;
        import_markdown(ours, md);
        EXPECT_EQ(ours.toHtml(), qt.toHtml());
        EXPECT_LE(shape_of(ours).list_items, MARKDOWN_MAX_LIST_ITEMS);
    }
    // Where Qt makes each line an entry (a tight item), past the bound the
    // reply is plain text as before.
    const QString tight = "1. Save this:\n   ```\n" + QStringLiteral("   x\n").repeated(MARKDOWN_MAX_LIST_ITEMS + 10) +
                          "   ```\n2. Run it.\n";
    bool plain = false;
    bound_markdown(tight, &plain);
    EXPECT_TRUE(plain);
    // What Qt gets keeps to the bound where a list only looks loose: a
    // long list cut before the blank line that would make it loose (the
    // part cut off is tight in Qt's reading), and a blank line in an item
    // still empty, which ends the list instead.
    const QString shapes[] = {
        QStringLiteral("- x\n").repeated(400) + "- a\n  ```\n" + QStringLiteral("  c\n").repeated(50) + "  ```\n" +
            QStringLiteral("- y\n").repeated(200) + "\n- z\n",
        "-\n\n  foo\n- b\n  ```\n" + QStringLiteral("  x\n").repeated(MARKDOWN_MAX_LIST_ITEMS + 100) + "  ```\n- z\n",
    };
    for (const QString& md : shapes) {
        const QString bounded = bound_markdown(md, &plain);
        if (plain) continue;
        QTextDocument raw;
        raw.setMarkdown(bounded, QTextDocument::MarkdownDialectGitHub);
        EXPECT_LE(shape_of(raw).list_items, MARKDOWN_MAX_LIST_ITEMS);
        EXPECT_TRUE(raw.toPlainText().contains("z"));
    }
}

// A paragraph that an underline makes a heading was read as a paragraph
// first: its hard breaks, no list entries in Qt's reading, are kept.
TEST(MarkdownBounds, HardBreaksOfAHeadingInAnItemAreNoEntries) {
    for (const QString& md : {"- a  \n" + QStringLiteral("  b  \n").repeated(MARKDOWN_MAX_LIST_ITEMS + 100) + "  ---\n- c\n",
                              "- a  \n" + QStringLiteral("b  \n").repeated(MARKDOWN_MAX_LIST_ITEMS + 100) + "  -\n"}) {
        bool plain = true;
        EXPECT_EQ(bound_markdown(md, &plain), md);
        EXPECT_FALSE(plain);
        QTextDocument qt;
        qt.setMarkdown(md, QTextDocument::MarkdownDialectGitHub);
        QTextDocument ours;
        import_markdown(ours, md);
        EXPECT_EQ(ours.toHtml(), qt.toHtml());
        EXPECT_LE(shape_of(ours).list_items, MARKDOWN_MAX_LIST_ITEMS);
    }
}

// After a list Qt read without text, its reader makes the next paragraph a
// list of its own, and each hard break of it one more entry: past the bound
// they read as spaces there too.
TEST(MarkdownBounds, AParagraphAfterAnEmptyListKeepsToTheBound) {
    const int n = MARKDOWN_MAX_LIST_ITEMS + 200;
    for (const QString& md : {"-\n-\npara\n" + QStringLiteral("b\\\n").repeated(n) + "end\n",
                              "> q\n-\n" + QStringLiteral("b  \n").repeated(n) + "end\n",
                              "text\n\n*\n\n" + QStringLiteral("b  \n").repeated(n) + "end\n",
                              "- a\n  " + QStringLiteral("b  \n      c  \n").repeated(n / 2) + "end\n"}) {
        bool plain = true;
        const QString bounded = bound_markdown(md, &plain);
        EXPECT_FALSE(plain);
        QTextDocument raw;
        raw.setMarkdown(bounded, QTextDocument::MarkdownDialectGitHub);
        EXPECT_LE(shape_of(raw).list_items, MARKDOWN_MAX_LIST_ITEMS) << md.left(20).toStdString();
        EXPECT_TRUE(raw.toPlainText().contains("end"));
    }
}
