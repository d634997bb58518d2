// Message rows: break points, the Markdown pipeline, link schemes, bounded
// streaming redraws with an exact final render, user-row width, tool chips,
// step lines and copying.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <QThread>

#include <QElapsedTimer>

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QClipboard>
#include <QFontInfo>
#include <QLabel>
#include <QMap>
#include <QSet>
#include <QTest>
#include <QTextDocument>
#include <QTimer>
#include <QPointer>
#include <QScrollArea>
#include <QThreadPool>
#include <QTextBlock>
#include <QTextList>
#include <QTextTable>
#include <QTextCursor>
#include <QTextLayout>
#include <QVBoxLayout>

#include "app/data/user_options.h"
#include "support/developer_mode.h"
#include "ui/chat/document_label_p.h"
#include "ui/chat/reply_render/emoji_images.h"
#include "gui/ui/chat/scrolled_reply_row.h"
#include "ui/chat/reply_render/markdown_bounds.h"
#include "ui/chat/message_widget.h"
#include "support/event_wait.h"
#include "ui/app_entry.h"

using namespace zephra::ui;
using zephra::test::wait_until;

namespace {

const QChar Z(0x200B);

void wait_for_redraw(MessageBubble& b) {
    ASSERT_TRUE(wait_until([&] { return !b.redraw_pending(); }, 2000));
}

}  // namespace

TEST(Breakpoints, TableOfRuns) {
    struct Case {
        QString in, out;
    };
    const QString w45 = QString(45, 'a');
    const Case cases[] = {
        {"", ""},
        {"short words only", "short words only"},
        {QString(20, 'x'), QString(20, 'x') + Z},
        {w45, QString(20, 'a') + Z + QString(20, 'a') + Z + QString(5, 'a')},
        {QString(19, 'a') + " " + QString(19, 'b'), QString(19, 'a') + " " + QString(19, 'b')},
        {QString(15, 'a') + "\t" + QString(15, 'b') + "\n" + QString(21, 'c'),
         QString(15, 'a') + "\t" + QString(15, 'b') + "\n" + QString(20, 'c') + Z + "c"},
        // A carriage return is an ordinary character.
        {QString(10, 'a') + "\r" + QString(9, 'b'), QString(10, 'a') + "\r" + QString(9, 'b') + Z},
    };
    for (const Case& c : cases) EXPECT_EQ(_inject_breakpoints(c.in), c.out) << c.in.toStdString();
    // Characters beyond the basic plane count once and are never split.
    const QString emoji = QString::fromUtf8("😀");
    EXPECT_EQ(_inject_breakpoints(emoji.repeated(20)), emoji.repeated(20) + Z);
}

TEST(Markdown, UnwrapsOnlyAWholeMessageFencedAsMarkdown) {
    const QString f = "```";
    EXPECT_EQ(_unwrap_single_markdown_fence(f + "markdown\n# Title\n\ntext\n" + f), "# Title\n\ntext");
    EXPECT_EQ(_unwrap_single_markdown_fence("  " + f + "MD\n\n\na\n\n" + f + "\n"), "a");
    EXPECT_EQ(_unwrap_single_markdown_fence(f + "md\na\n" + f + "\nb\n" + f), "a\n" + f + "\nb");
    for (const QString& kept : {f + "json\n{}\n" + f, f + "\nplain\n" + f, QString("no fence"), f + "md " + f,
                                f + "md\na\n" + f + " trailing"})
        EXPECT_EQ(_unwrap_single_markdown_fence(kept), kept) << kept.toStdString();
}

TEST(Markdown, IdenticalPreRunsMergeDifferentOnesStay) {
    const QString pre = "<pre style=\"a\">";
    EXPECT_EQ(_merge_adjacent_pre_blocks(pre + "one</pre>\n" + pre + "two</pre> " + pre + "three</pre>"),
              pre + "one<br />two<br />three</pre>");
    const QString mixed = pre + "one</pre><pre style=\"b\">two</pre>";
    EXPECT_EQ(_merge_adjacent_pre_blocks(mixed), mixed);
    EXPECT_EQ(_merge_adjacent_pre_blocks("<p>x</p>"), "<p>x</p>");
}

TEST(Markdown, ThemeStyleGoesInOnce) {
    const QString html = _markdown_to_html("# Hi");
    EXPECT_EQ(html.count(_MARKDOWN_THEME_STYLE), 1);
    EXPECT_EQ(_inject_markdown_theme_style(html), html);
    EXPECT_EQ(_inject_markdown_theme_style("<html><body>x</body></html>"),
              "<html><head>" + _MARKDOWN_THEME_STYLE + "</head><body>x</body></html>");
    EXPECT_EQ(_inject_markdown_theme_style("<p>x</p>"), _MARKDOWN_THEME_STYLE + "<p>x</p>");
    EXPECT_EQ(_inject_markdown_theme_style(""), "");
}

TEST(Markdown, CodeTableAndLinkRenderWithTheChatTweaks) {
    const QString md =
        "# Title\n\nSee [docs](https://example.com/docs).\n\n```cpp\nint a = 1;\nint b = 2;\nint c = 3;\n```\n\n"
        "| k | v |\n|---|---|\n| a | 1 |\n";
    const QString html = _markdown_to_html(md);
    EXPECT_TRUE(html.contains("<a href=\"https://example.com/docs\""));
    EXPECT_TRUE(html.contains("<table"));
    EXPECT_TRUE(html.contains("font-size:16px"));  // the heading, tightened
    // The three code lines are one block with line breaks.
    EXPECT_EQ(html.count("<pre"), 1) << html.toStdString();
    EXPECT_EQ(html.count("<br />"), 2);
    EXPECT_TRUE(html.contains("background-color:#f8fafc"));
}

// A reply nested thousands deep (a degenerate model's output) renders like
// any other, and its row lays it out and paints it: what reaches Qt nests
// no deeper than the bound.
TEST(Markdown, RepliesNestedThousandsDeepRender) {
    const int n = 20000;
    const QString cases[] = {
        QString(n, '>') + " deep",
        QStringLiteral("- ").repeated(n) + "deep",
        QStringLiteral("1. ").repeated(n) + "deep",
        QString(n, '[') + "deep" + QString(n, ']') + "(https://example.com)",
        QString(n, '*') + "deep" + QString(n, '*'),
        QString(n, '`') + "deep" + QString(n, '`'),
    };
    QWidget host;
    auto* column = new QVBoxLayout(&host);
    host.resize(700, 600);
    host.show();
    for (const QString& md : cases) {
        SCOPED_TRACE(md.left(12).toStdString());
        // (A run this long gets zero-width spaces anywhere in it.)
        EXPECT_TRUE(_markdown_to_html(md).remove(QChar(0x200B)).contains("deep"));
        auto* b = new MessageBubble("assistant", md, true);
        column->addWidget(b);
        // (A row made with a reply this long renders it off the GUI thread.)
        ASSERT_TRUE(wait_until([&] { return !b->final_render_pending(); }, 60000));
        ASSERT_TRUE(wait_until([&] { return b->body_label->isVisible() && b->body_label->height() > 0; }, 5000));
        (void)host.grab();  // paints it
        const QTextDocument* doc = static_cast<_DocumentLabel*>(b->body_label)->document();
        ASSERT_NE(doc, nullptr);
        EXPECT_TRUE(doc->toPlainText().remove(QChar(0x200B)).contains("deep"));
        for (QTextBlock block = doc->begin(); block.isValid(); block = block.next()) {
            if (block.textList()) {
                EXPECT_LE(block.textList()->format().indent(), MARKDOWN_MAX_LIST_DEPTH);
            }
        }
        delete b;
    }
    // Raw HTML nested as deep is read without recursing through it too
    // (what of it is drawn is the rich-text reader's choice).
    EXPECT_FALSE(_markdown_to_html(QStringLiteral("<div>").repeated(n) + "deep").isEmpty());
}

// Code is drawn fixed-pitch on this system too, which has neither of the
// two named families: code blocks and inline code of a rendered reply, and
// the detail labels of a tool chip.
TEST(CodeFont, CodeOfRepliesAndToolDetailsIsFixedPitch) {
    QTextDocument doc;
    doc.setHtml(_markdown_to_html("Run `ls -l` first.\n\n```sh\nint a = 1;\nint b = 2;\n```\n\nPlain words."));
    QMap<QString, bool> fixed;  // fragment text -> drawn fixed-pitch
    for (QTextBlock b = doc.begin(); b.isValid(); b = b.next())
        for (auto it = b.begin(); !it.atEnd(); ++it)
            fixed[it.fragment().text()] = QFontInfo(it.fragment().charFormat().font()).fixedPitch();
    for (const QString& code : {QString("ls -l"), QString("int a = 1;")}) {
        bool seen = false;
        for (auto it = fixed.cbegin(); it != fixed.cend(); ++it)
            if (it.key().contains(code)) {
                seen = true;
                EXPECT_TRUE(it.value()) << it.key().toStdString();
            }
        EXPECT_TRUE(seen) << code.toStdString();
    }
    bool plain_seen = false;
    for (auto it = fixed.cbegin(); it != fixed.cend(); ++it)
        if (it.key().contains("Plain words")) {
            plain_seen = true;
            EXPECT_FALSE(it.value());
        }
    EXPECT_TRUE(plain_seen);

    ToolCallWidget row;
    _ToolChip* chip = row.add_tool_call("shell_run", "c");
    row.update_tool_input("c", "{\"command\": \"ls\"}");
    for (QLabel* l : {static_cast<QLabel*>(chip->input_label), static_cast<QLabel*>(chip->result_label),
                      static_cast<QLabel*>(chip->progress_label)}) {
        l->ensurePolished();
        EXPECT_TRUE(QFontInfo(l->font()).fixedPitch()) << QFontInfo(l->font()).family().toStdString();
    }
}

TEST(Links, OnlyWebAndMailSchemesOpen) {
    struct Case {
        const char* url;
        bool opens;
    };
    const Case cases[] = {{"https://example.com", true},   {"HTTP://example.com/x", true},
                          {"mailto:a@example.com", true},  {"javascript:alert(1)", false},
                          {"file:///etc/passwd", false},   {"ftp://example.com", false},
                          {"relative/path", false},        {"zephra://run", false},
                          {"  https://example.com ", true}, {"", false}};
    QStringList opened;
    set_link_opener_for_tests([&](const QString& u) { opened << u; });
    for (const Case& c : cases) {
        EXPECT_EQ(is_openable_link(c.url), c.opens) << c.url;
        EXPECT_EQ(open_message_link(c.url), c.opens) << c.url;
    }
    EXPECT_EQ(opened, (QStringList{"https://example.com", "HTTP://example.com/x", "mailto:a@example.com",
                                   "https://example.com"}));
    set_link_opener_for_tests({});
}

TEST(Links, ClickingALinkInAnAssistantRowOpensOnlySafeSchemes) {
    QStringList opened;
    set_link_opener_for_tests([&](const QString& u) { opened << u; });
    for (const char* url : {"javascript:alert(1)", "file:///etc/passwd", "https://example.com/ok"}) {
        MessageBubble b("assistant", QString("[click here to open it](%1)").arg(url));
        b.resize(600, 80);
        b.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&b));
        QLabel* label = b.body_label;
        const QPoint at = label->contentsRect().topLeft() + QPoint(30, label->fontMetrics().height() / 2 + 2);
        QTest::mouseClick(label, Qt::LeftButton, {}, at);
        QApplication::processEvents();
    }
    EXPECT_EQ(opened, QStringList{"https://example.com/ok"});
    set_link_opener_for_tests({});
}

TEST(MessageBubble, MarkdownOffShowsTheSourceAsText) {
    zephra::user_options::set_assistant_markdown_enabled(false);
    MessageBubble b("assistant", "**bold**");
    EXPECT_FALSE(b.markdown_enabled());
    EXPECT_EQ(b.body_label->textFormat(), Qt::PlainText);
    EXPECT_EQ(b.body_label->text(), "**bold**");
    b.append_stream_text(" more");
    b.finalize_markdown_render();
    EXPECT_EQ(b.body_label->text(), "**bold** more");
    EXPECT_EQ(b.full_render_count(), 0);
}

TEST(MessageBubble, StreamingRedrawsAtABoundedRateAndEndsWithOneExactRender) {
    MessageBubble b("assistant", "", true);
    b.resize(700, 200);
    b.show();
    EXPECT_TRUE(b.markdown_enabled());
    // A burst of chunks costs no redraw at all until the timer fires.
    for (int i = 0; i < 500; ++i) b.append_stream_text(QString("word%1 ").arg(i));
    EXPECT_EQ(b.stream_redraw_count(), 0);
    EXPECT_EQ(b.full_render_count(), 0);
    EXPECT_TRUE(b.redraw_pending());
    wait_for_redraw(b);
    EXPECT_EQ(b.stream_redraw_count(), 1);
    // The streamed view shows everything received so far.
    QString shown;
    for (QLabel* l : b.stream_labels()) {
        QTextDocument d;
        d.setHtml(l->text());
        shown += d.toPlainText();
    }
    EXPECT_TRUE(shown.contains("word499"));

    b.append_stream_text("\n\n**done**");
    b.finalize_markdown_render();
    EXPECT_FALSE(b.redraw_pending());
    EXPECT_EQ(b.full_render_count(), 1);
    EXPECT_EQ(b.body_label->text(), _markdown_to_html(b.raw_text()));
    EXPECT_TRUE(b.stream_labels().isEmpty());
    EXPECT_TRUE(b.body_label->isVisibleTo(&b));
}

TEST(MessageBubble, LongStreamsFreezeFinishedPiecesSoRedrawsStayBounded) {
    MessageBubble b("assistant");
    b.resize(700, 200);
    b.show();
    const QString para = QString("Lorem ipsum dolor sit amet. ").repeated(20) + "\n\n";
    const QString code = "```python\n" + QString("x = compute(x)\n").repeated(120) + "```\n\n";
    const QString text = (para.repeated(6) + code).repeated(2);
    for (qsizetype at = 0; at < text.size(); at += 400) {
        b.append_stream_text(text.mid(at, 400));
        wait_for_redraw(b);
    }
    const QList<QLabel*> labels = b.stream_labels();
    ASSERT_GT(labels.size(), 4);
    // Every piece stays small, whatever the reply's length.
    for (QLabel* l : labels) {
        QTextDocument d;
        d.setHtml(l->text());
        EXPECT_LT(d.toPlainText().size(), 4 * 1000);
    }
    b.finalize_markdown_render();
    ASSERT_TRUE(wait_until([&] { return !b.final_render_pending(); }, 10000));
    EXPECT_EQ(b.body_label->text(), _markdown_to_html(b.raw_text()));
}

// A long reply's final render is prepared on the pool: the streamed view
// stays until it arrives, the result is the one-shot render of the whole
// text, and a result made stale (more text, or the row gone) is dropped.
TEST(MessageBubble, LongFinalRenderArrivesFromThePoolExactlyOnce) {
    const QString block = "## Part\n\nSome **bold** words and a [link](https://example.com).\n\n"
                          "```python\nx = 1\ny = 2\n```\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n";
    const QString text = block.repeated(MessageBubble::FINAL_RENDER_OFF_THREAD_CHARS / block.size() + 2);
    enum class Then { Wait, GrowMeanwhile, DeleteRow };
    for (Then then : {Then::Wait, Then::GrowMeanwhile, Then::DeleteRow}) {
        QWidget host;
        auto* column = new QVBoxLayout(&host);
        QPointer<MessageBubble> b = new MessageBubble("assistant", "", true);
        column->addWidget(b);
        host.resize(700, 600);
        host.show();
        b->append_stream_text(text);
        wait_for_redraw(*b);
        b->finalize_markdown_render();
        if (then == Then::DeleteRow) {
            delete b;
            // The pool's result finds no row; nothing else happens.
            QThreadPool::globalInstance()->waitForDone();
            QApplication::processEvents();
            QApplication::processEvents();
            EXPECT_TRUE(b.isNull());
            continue;
        }
        EXPECT_TRUE(b->final_render_pending());
        EXPECT_FALSE(b->stream_labels().isEmpty());  // the streamed view stays meanwhile
        QString expected = text;
        if (then == Then::GrowMeanwhile) {
            b->append_stream_text("\n\n**late words**");
            expected += "\n\n**late words**";
            QThreadPool::globalInstance()->waitForDone();
            QApplication::processEvents();  // the stale result arrives and is dropped
            EXPECT_FALSE(b->final_render_pending());
            EXPECT_EQ(b->full_render_count(), 0);
            EXPECT_FALSE(b->stream_labels().isEmpty());
            b->finalize_markdown_render();
        }
        ASSERT_TRUE(wait_until([&] { return !b->final_render_pending(); }, 10000));
        EXPECT_EQ(b->full_render_count(), 1);
        EXPECT_EQ(b->raw_text(), expected);
        EXPECT_EQ(b->body_label->text(), _markdown_to_html(expected));
        EXPECT_TRUE(b->stream_labels().isEmpty());
        ASSERT_TRUE(wait_until([&] { return b->body_label->isVisible(); }, 2000));
        // Laid out where it stands: its height is the one-shot label's.
        QLabel one_shot;
        one_shot.setObjectName("msg_body_assistant");
        one_shot.setWordWrap(true);
        one_shot.setTextFormat(Qt::RichText);
        one_shot.setText(_markdown_to_html(expected));
        one_shot.setFont(b->body_label->font());
        EXPECT_EQ(b->body_label->heightForWidth(b->body_label->width()),
                  one_shot.heightForWidth(b->body_label->width()));
    }
}

// A long reply's final render is prepared on the pool, whose threads end
// once idle, and each thread keeps fonts of its own (fallback fonts for CJK
// and emoji above all): after the threads are gone, the row must still
// paint and measure what it shows.
TEST(MessageBubble, FinalRenderOutlivesThePoolThreadsThatPreparedIt) {
    QString text;
    for (int i = 0; text.size() < 13600; ++i)
        text += QStringLiteral("## 第%1节 概述 😀\n\n这是一个**粗体**的中文段落，包含 `代码` 和表情 🎉🚀✨，"
                               "再来一些文字，让它足够长以便换行。\n\n| 列 | 值 |\n|---|---|\n| 名称 | 数据 😀 |\n\n"
                               "```cpp\nint x = %1;  // 注释\n```\n\n")
                    .arg(i);
    QThreadPool* pool = QThreadPool::globalInstance();
    const int expiry = pool->expiryTimeout();
    pool->setExpiryTimeout(20);
    ScrolledReplyRow row;
    QScrollArea& host = row.host;
    MessageBubble* b = row.bubble;
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
    b->append_stream_text(text);
    ASSERT_TRUE(wait_until([&] { return !b->redraw_pending(); }, 30000));
    b->finalize_markdown_render();
    ASSERT_TRUE(b->final_render_pending());
    ASSERT_TRUE(wait_until([&] { return !b->final_render_pending(); }, 30000));
    EXPECT_GT(b->final_layout_slices(), 1);  // laid out here, over several turns
    EXPECT_EQ(b->body_label->text(), _markdown_to_html(text));
    // Every thread of the pool ends, and its fonts with it.
    pool->waitForDone();
    QTest::qWait(50);
    // The row painted again part by part, as scrolling paints it, and
    // measured at other widths.
    ASSERT_TRUE(wait_until([&] { return b->body_label->isVisible() && b->body_label->height() > 1000; }, 5000));
    QLabel* body = b->body_label;
    for (int y = 0; y < body->height(); y += 240) {
        const QImage part = body->grab(QRect(0, y, body->width(), 240)).toImage();
        ASSERT_FALSE(part.isNull());
    }
    EXPECT_GT(body->heightForWidth(400), body->heightForWidth(body->width()));
    (void)host.grab();
    pool->setExpiryTimeout(expiry);
}

// Counts the timer events any text layout of the GUI thread is sent.
class LayoutTimerEvents final : public QObject {
public:
    int count = 0;
    bool eventFilter(QObject* target, QEvent* event) override {
        if (event->type() == QEvent::Timer && qobject_cast<QAbstractTextDocumentLayout*>(target)) ++count;
        return false;
    }
};

// Once a long reply's final render is in place, its layout is idle: the
// slices kept Qt's own layout timers from it, and left with them held, one
// of them fired for ever and kept a core busy.
TEST(MessageBubble, AFinishedFinalRenderLeavesTheEventLoopIdle) {
    QString text;
    while (text.size() < 20500)
        text += QString("The quick brown fox jumps over the lazy dog again and again in the text. ").repeated(8) +
                "\n\n";
    ScrolledReplyRow row;
    QScrollArea& host = row.host;
    MessageBubble* b = row.bubble;
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
    b->append_stream_text(text);
    ASSERT_TRUE(wait_until([&] { return !b->redraw_pending(); }, 30000));
    b->finalize_markdown_render();
    ASSERT_TRUE(wait_until([&] { return !b->final_render_pending(); }, 30000));
    EXPECT_GT(b->final_layout_slices(), 1);
    QTest::qWait(100);  // what the hand-over itself asks for
    LayoutTimerEvents events;
    qApp->installEventFilter(&events);
    QTest::qWait(300);
    qApp->removeEventFilter(&events);
    // Spinning, it was sent thousands in that time.
    EXPECT_LT(events.count, 5);
}

// The streamed pieces draw from a document of their own: they must look
// exactly like an ordinary rich-text label with the same text, and keep the
// label's selection, Copy and link behaviour.
TEST(MessageBubble, StreamedPiecesLookAndActLikeOrdinaryLabels) {
    zephra::ui::prepare_application(*qApp);  // the look the program gives every window
    QWidget host;
    auto* column = new QVBoxLayout(&host);
    auto* b = new MessageBubble("assistant", "", true);
    column->addWidget(b);
    host.resize(640, 900);
    host.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
    const QString md =
        "## Reading\n\nSee [the guide](https://example.com/guide) or [this](javascript:alert(1)) first, "
        "then **check** each value.\n\n- one\n- two\n\n```python\nx = 1\ny = 2\n```\n\n"
        "| key | default |\n|---|---|\n| language | en |\n";
    b->append_stream_text(md);
    wait_for_redraw(*b);
    ASSERT_EQ(b->stream_labels().size(), 1);
    QLabel* piece = b->stream_labels()[0];
    ASSERT_TRUE(wait_until([&] { return piece->isVisible() && piece->height() > 50; }, 2000));
    EXPECT_EQ(piece->text(), _markdown_to_html(md));

    // Side by side with an ordinary label of the same width and text.
    QLabel plain_label;
    plain_label.setObjectName("msg_body_assistant");
    plain_label.setWordWrap(true);
    plain_label.setTextFormat(Qt::RichText);
    plain_label.setText(piece->text());
    plain_label.ensurePolished();
    EXPECT_EQ(piece->height(), plain_label.heightForWidth(piece->width()));
    plain_label.resize(piece->size());
    EXPECT_EQ(piece->grab().toImage(), plain_label.grab().toImage());

    // Links: only safe schemes open; a press and release on the same link.
    QStringList opened;
    set_link_opener_for_tests([&](const QString& u) { opened << u; });
    QTextDocument doc;
    doc.setDefaultFont(piece->font());
    doc.setDocumentMargin(0);
    doc.setHtml(piece->text());
    doc.setTextWidth(piece->contentsRect().width());
    (void)doc.size();  // lays it out
    // The middle of a word's first or last character.
    auto point_of = [&](const QString& word, bool end = false) {
        QTextCursor c = doc.find(word);
        const QTextBlock block = c.block();
        const int at = (end ? c.selectionEnd() - 1 : c.selectionStart()) - block.position();
        const QTextLine line = block.layout()->lineForTextPosition(at);
        if (!line.isValid()) return QPoint(-1, -1);
        const double x = (line.cursorToX(at) + line.cursorToX(at + 1)) / 2;
        const QPointF p = block.layout()->position() + QPointF(x, line.y() + line.height() / 2);
        return (p + QPointF(piece->contentsRect().topLeft())).toPoint();
    };
    QTest::mouseClick(piece, Qt::LeftButton, {}, point_of("this"));
    QTest::mouseClick(piece, Qt::LeftButton, {}, point_of("guide"));
    EXPECT_EQ(opened, QStringList{"https://example.com/guide"});
    set_link_opener_for_tests({});

    // A drag selects, and Copy takes the selection; without one, the piece.
    auto* selectable = static_cast<_SelectableLabel*>(piece);
    EXPECT_TRUE(selectable->copy_text().startsWith("Reading"));
    const QPoint from = point_of("then") - QPoint(2, 0), to = point_of("value", true) + QPoint(2, 0);
    QTest::mousePress(piece, Qt::LeftButton, {}, from);
    QMouseEvent move(QEvent::MouseMove, QPointF(to), piece->mapToGlobal(QPointF(to)), Qt::NoButton, Qt::LeftButton,
                     Qt::NoModifier);
    QApplication::sendEvent(piece, &move);
    QTest::mouseRelease(piece, Qt::LeftButton, {}, to);
    EXPECT_EQ(selectable->copy_text(), "then check each value");
    EXPECT_FALSE(selectable->copy_text().contains("Reading"));
}

namespace {

// A reply of about `chars` characters in the shapes a model writes.
QString ordinary_reply_of(int chars) {
    const QString blocks[] = {
        "## Step %1: reading the configuration\n\nThe loader reads `settings.json` first, then falls back to the "
        "defaults described in [the guide](https://example.com/guide).\n\n",
        "- open the file and read it whole\n- parse it as JSON, keeping the key order\n  - nested once\n\n",
        "```python\ndef load(path):\n    return json.load(open(path))\n```\n\n",
        "| key | type | default |\n|---|---|---|\n| language | text | en |\n\n",
        "> **Note:** values written by an older version are *migrated* once.\n\n",
    };
    QString out;
    for (int i = 0; out.size() < chars; ++i) out += blocks[i % 5].contains("%1") ? blocks[i % 5].arg(i) : blocks[i % 5];
    out.truncate(chars);
    return out;
}

// What a row handed Qt, read back from the document its label shows.
struct RowShape {
    int list_depth = 0, list_items = 0, table_cells = 0, longest_run = 0;
};

RowShape row_shape(const QTextDocument& doc) {
    RowShape shape;
    for (QTextBlock b = doc.begin(); b.isValid(); b = b.next()) {
        if (QTextList* list = b.textList()) {
            shape.list_depth = std::max(shape.list_depth, list->format().indent());
            shape.list_items = std::max(shape.list_items, list->count());
        }
        if (QTextTable* table = QTextCursor(b).currentTable())
            shape.table_cells = std::max(shape.table_cells, table->rows() * table->columns());
        if (b.blockFormat().nonBreakableLines()) continue;
        int run = 0;
        for (const QChar c : b.text()) {
            run = (c.isSpace() || c == QChar(0x200B)) ? 0 : run + 1;
            shape.longest_run = std::max(shape.longest_run, run);
        }
    }
    return shape;
}

}  // namespace

// The degenerate replies of a model stuck on one token, shown through a
// real row (set_text, layout, paint) beside an ordinary reply of the same
// length: what each hands Qt stays within the bounds an ordinary reply
// keeps to (nesting, items per list, cells per table, characters between
// two places to break a line), and every word still shows.
TEST(MessageBubble, DegenerateRepliesAreShownWithinTheBoundsOfAnOrdinaryOne) {
    QString table = "| # | name | value |\n|---|---|---|\n";
    for (int i = 0; i < 1500; ++i) table += QStringLiteral("| %1 | item | %2 |\n").arg(i).arg(i * 7);
    QString references;
    for (int i = 0; i < 2000; ++i) references += QStringLiteral("[ref%1] ").arg(i);
    references += "\n\n";
    for (int i = 0; i < 2000; ++i) references += QStringLiteral("[ref%1]: https://example.com/%1\n").arg(i);
    struct Case {
        const char* name;
        QString text;
        QString shown;  // a word that must show
    };
    const Case cases[] = {
        {"bullets nested 4,000 deep", QStringLiteral("- ").repeated(4000) + "word", "word"},
        {"numbers nested 2,000 deep", QStringLiteral("1. ").repeated(2000) + "word", "word"},
        {"quotes and bullets", QStringLiteral("> - ").repeated(1000) + "word", "word"},
        {"emphasis openers", QStringLiteral("a*").repeated(20000), "aaaa"},
        {"code-span openers", QStringLiteral("`a").repeated(10000), "aaaa"},
        {"a long table", table, "1499"},
        {"link references", references, "ref1999"},
        {"a long list", QStringLiteral("- a\n").repeated(3000) + "- last", "last"},
    };
    QWidget host;
    auto* column = new QVBoxLayout(&host);
    column->setAlignment(Qt::AlignTop);
    host.resize(760, 600);
    host.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
    auto show = [&](const QString& text) {
        auto* b = new MessageBubble("assistant", QString(), true);
        column->addWidget(b);
        b->set_text(text);
        EXPECT_TRUE(wait_until([&] { return b->body_label->isVisible() && b->body_label->height() > 0; }, 10000));
        (void)host.grab();  // lays out and paints the row as the window does
        const QTextDocument* doc = static_cast<_DocumentLabel*>(b->body_label)->document();
        RowShape shape;
        QString plain;
        if (doc) {
            shape = row_shape(*doc);
            plain = doc->toPlainText();
        }
        delete b;
        return std::make_pair(shape, plain);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [shape, plain] = show(c.text);
        const auto [ordinary, ordinary_plain] = show(ordinary_reply_of(static_cast<int>(c.text.size())));
        ASSERT_FALSE(plain.isEmpty());
        ASSERT_FALSE(ordinary_plain.isEmpty());
        EXPECT_TRUE(plain.contains(c.shown));
        EXPECT_LE(shape.list_depth, std::max(ordinary.list_depth, MARKDOWN_MAX_LIST_DEPTH));
        EXPECT_LE(shape.list_items, std::max(ordinary.list_items, MARKDOWN_MAX_LIST_ITEMS));
        EXPECT_LE(shape.table_cells, std::max(ordinary.table_cells, MARKDOWN_MAX_TABLE_CELLS + 3));
        EXPECT_LE(shape.longest_run, std::max(ordinary.longest_run, MARKDOWN_MAX_UNBROKEN_RUN));
    }
}

// A dense reply without a blank line (a long table, a long list, one line
// of emphasis markers) streams in pieces of bounded size like any other,
// and ends with the exact render of the whole text.
TEST(MessageBubble, DenseRepliesStreamInBoundedPieces) {
    QString table = "| # | value |\n|---|---|\n";
    for (int i = 0; i < 600; ++i) table += QStringLiteral("| %1 | %2 |\n").arg(i).arg(i * 3);
    for (const QString& text : {table, QStringLiteral("- a\n").repeated(2000), QStringLiteral("a*").repeated(4000)}) {
        SCOPED_TRACE(text.left(16).toStdString());
        QWidget host;
        auto* column = new QVBoxLayout(&host);
        auto* b = new MessageBubble("assistant", "", true);
        column->addWidget(b);
        host.resize(700, 600);
        host.show();
        for (qsizetype at = 0; at < text.size(); at += 300) {
            b->append_stream_text(text.mid(at, 300));
            wait_for_redraw(*b);
            for (QLabel* l : b->stream_labels()) {
                const QTextDocument* d = static_cast<_DocumentLabel*>(l)->document();
                ASSERT_NE(d, nullptr);
                EXPECT_LE(d->characterCount(), 3000);
            }
        }
        EXPECT_GT(b->stream_labels().size(), 2);
        // Every row of the table shows while streaming, under copies of the header.
        if (text == table) {
            QString streamed;
            for (QLabel* l : b->stream_labels()) streamed += static_cast<_DocumentLabel*>(l)->document()->toPlainText();
            EXPECT_TRUE(streamed.contains("599"));
        }
        b->finalize_markdown_render();
        ASSERT_TRUE(wait_until([&] { return !b->final_render_pending(); }, 20000));
        EXPECT_EQ(b->body_label->text(), _markdown_to_html(text));
        EXPECT_TRUE(b->stream_labels().isEmpty());
    }
}

// A reply of small tables, each closed by a blank line, streamed at a fast
// model's pace (a thousand characters between two redraws): there is a
// place to end a piece every few lines, yet a thousand characters of such
// text are a hundred table cells for Qt to build, and pieces cut by length
// alone made every redraw of a real chat turn longer than a frame. What any
// piece hands Qt stays within a bound counted in cells, not in characters;
// the streamed view shows every row, in tables (never cut between a
// header and its delimiter row), and the end is the exact render.
TEST(MessageBubble, TablesBetweenBlankLinesStreamInPiecesOfBoundedCells) {
    constexpr int kMostCellsPerPiece = 48;
    QString text;
    for (int i = 0; i < 60; ++i)
        text += QStringLiteral("| key | default |\n|---|---|\n| language%1 | en |\n| streamer_mode | false |\n\n").arg(i);
    QWidget host;
    auto* column = new QVBoxLayout(&host);
    auto* b = new MessageBubble("assistant", "", true);
    column->addWidget(b);
    host.resize(700, 600);
    host.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
    // The tables of a piece, each once.
    auto tables_of = [](const QTextDocument& doc) {
        QList<const QTextTable*> tables;
        for (QTextBlock block = doc.begin(); block.isValid(); block = block.next()) {
            const QTextTable* table = QTextCursor(block).currentTable();
            if (table && !tables.contains(table)) tables.append(table);
        }
        return tables;
    };
    // The cells of the piece's tables; a table of its header alone is a
    // table cut in the wrong place.
    auto cells_of = [&](const QTextDocument& doc) {
        int cells = 0;
        for (const QTextTable* table : tables_of(doc)) {
            cells += table->rows() * table->columns();
            EXPECT_GE(table->rows(), 2) << doc.toPlainText().toStdString();
        }
        return cells;
    };
    // With ZEPHRA_KEEP_SHOT set, the top of the row at its full height, as
    // a scrolled column shows it, is saved there to be looked at.
    auto keep_shot = [&](const char* name) {
        const QByteArray keep = qgetenv("ZEPHRA_KEEP_SHOT");
        if (keep.isEmpty()) return;
        column->setAlignment(b, Qt::AlignTop);
        host.resize(700, 2 * column->heightForWidth(700));
        QTest::qWait(100);
        host.grab(QRect(0, 0, 700, 900)).save(QString::fromUtf8(keep) + QString::fromUtf8(name) + QStringLiteral(".png"));
    };
    int most = 0;
    for (qsizetype at = 0; at < text.size(); at += 1000) {
        b->append_stream_text(text.mid(at, 1000));
        wait_for_redraw(*b);
        for (QLabel* l : b->stream_labels()) {
            const QTextDocument* d = static_cast<_DocumentLabel*>(l)->document();
            ASSERT_NE(d, nullptr);
            most = std::max(most, cells_of(*d));
        }
    }
    EXPECT_LE(most, kMostCellsPerPiece);
    QString streamed;
    for (QLabel* l : b->stream_labels()) streamed += static_cast<_DocumentLabel*>(l)->document()->toPlainText();
    for (int i = 0; i < 60; ++i) EXPECT_TRUE(streamed.contains(QStringLiteral("language%1").arg(i))) << i;
    // No table's rows show as a paragraph of pipes, and with a blank line
    // within the bound no table is split: the streamed view looks as the
    // final one.
    EXPECT_FALSE(streamed.contains(QStringLiteral("|---|")));
    int tables = 0;
    for (QLabel* l : b->stream_labels()) {
        for (const QTextTable* table : tables_of(*static_cast<_DocumentLabel*>(l)->document())) {
            ++tables;
            EXPECT_EQ(table->rows(), 3);
        }
    }
    EXPECT_EQ(tables, 60);
    keep_shot("tables-streaming");
    b->finalize_markdown_render();
    ASSERT_TRUE(wait_until([&] { return !b->final_render_pending(); }, 20000));
    EXPECT_EQ(b->body_label->text(), _markdown_to_html(text));
    EXPECT_TRUE(b->stream_labels().isEmpty());
    keep_shot("tables-final");
}

// Streamed shapes the pieces must show as the whole reply shows them: a
// table with CRLF line ends, a table in a block quote, a numbered list
// going on across pieces, list items with lazy continuation lines; and a
// run no piece can end in at a line or a blank (flags, each two regional
// indicators), which pieces cut only between characters and bound by what
// they cost to draw.
TEST(MessageBubble, StreamedPiecesShowTablesListsAndRunsAsTheWholeReply) {
    QString crlf_table = "| # | value |\r\n|---|---|\r\n";
    for (int i = 0; i < 400; ++i) crlf_table += QStringLiteral("| %1 | v%1 |\r\n").arg(i);
    QString quoted_table = "> | # | value |\n> |---|---|\n";
    for (int i = 0; i < 400; ++i) quoted_table += QStringLiteral("> | %1 | v%1 |\n").arg(i);
    QString numbered;
    for (int i = 1; i <= 300; ++i) numbered += QStringLiteral("%1. step number %1\n").arg(i);
    QString loose_numbered;
    for (int i = 1; i <= 120; ++i) loose_numbered += QStringLiteral("%1. step number %1 of the long procedure\n\n").arg(i);
    QString lazy;
    for (int i = 0; i < 200; ++i) lazy += QStringLiteral("- item %1\ncontinued %1\n").arg(i);
    QString flags;
    for (int i = 0; i < 3000; ++i) flags += QString::fromUcs4(U"\U0001F1E6\U0001F1E8");
    const QString marks = "a" + QString(6000, QChar(0x0301));  // one letter under 6,000 accents
    enum class Check { Tables, Numbers, Lazy, Flags, Marks };
    struct Case {
        const char* name;
        QString text;
        Check check;
    };
    const Case cases[] = {
        {"table with CRLF line ends", crlf_table, Check::Tables},
        {"table in a block quote", quoted_table, Check::Tables},
        {"numbered list", numbered, Check::Numbers},
        {"loose numbered list", loose_numbered, Check::Numbers},
        {"lazy continuation lines", lazy, Check::Lazy},
        {"a run of flags", flags, Check::Flags},
        {"a letter under thousands of accents", marks, Check::Marks},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QWidget host;
        auto* column = new QVBoxLayout(&host);
        auto* b = new MessageBubble("assistant", "", true);
        column->addWidget(b);
        host.resize(700, 600);
        host.show();
        for (qsizetype at = 0; at < c.text.size(); at += 300) {
            b->append_stream_text(c.text.mid(at, 300));
            ASSERT_TRUE(wait_until([&] { return !b->redraw_pending(); }, 20000));
        }
        const QList<QLabel*> pieces = b->stream_labels();
        ASSERT_GT(pieces.size(), 2);
        QStringList numbers;
        int flags_shown = 0;
        for (QLabel* l : pieces) {
            const QTextDocument* d = static_cast<_DocumentLabel*>(l)->document();
            ASSERT_NE(d, nullptr);
            const QString plain = text_with_emoji(*d);
            switch (c.check) {
            case Check::Tables:
                // Every row in a table: no pipes as text.
                EXPECT_FALSE(plain.contains('|')) << plain.left(200).toStdString();
                break;
            case Check::Numbers:
                for (QTextBlock block = d->begin(); block.isValid(); block = block.next())
                    if (block.isVisible() && block.textList()) numbers << block.textList()->itemText(block);
                break;
            case Check::Lazy:
                for (QTextBlock block = d->begin(); block.isValid(); block = block.next())
                    EXPECT_FALSE(block.text().startsWith("continued")) << block.text().toStdString();
                break;
            case Check::Marks:
                EXPECT_LE(plain.size(), 600);  // one character, yet drawn in bounded pieces
                break;
            case Check::Flags: {
                // Whole flags only, and few enough per piece to draw at once.
                const int units = static_cast<int>(QString(plain).remove(QChar(0x200B)).trimmed().size());
                EXPECT_EQ(units % 4, 0) << units;
                EXPECT_LE(units, 2 * 400);
                flags_shown += units / 4;
                break;
            }
            }
        }
        if (c.check == Check::Numbers) {
            QStringList want;
            for (int i = 1; i <= numbers.size(); ++i) want << QStringLiteral("%1.").arg(i);
            EXPECT_EQ(numbers, want);
            EXPECT_GE(numbers.size(), c.text.count('\n') / (c.text.contains("\n\n") ? 2 : 1) - 2);
        }
        if (c.check == Check::Flags) EXPECT_GE(flags_shown, 3000 - 100);
        b->finalize_markdown_render();
        ASSERT_TRUE(wait_until([&] { return !b->final_render_pending(); }, 60000));
        EXPECT_EQ(b->body_label->text(), _markdown_to_html(c.text));
    }
}

// One paragraph of thousands of flags: each is an image of one emoji (Qt
// would decode each colour glyph from its font again at every layout and
// every paint), the row shows them whole and Copy gives them back.
TEST(MessageBubble, AParagraphOfThousandsOfEmojiIsDrawnFromImages) {
    QString flags;
    for (int i = 0; i < 5000; ++i) flags += QString::fromUcs4(U"\U0001F1E6\U0001F1E8");
    QWidget host;
    auto* column = new QVBoxLayout(&host);
    host.resize(700, 600);
    host.show();
    auto* b = new MessageBubble("assistant", flags, true);
    column->addWidget(b);
    ASSERT_TRUE(wait_until([&] { return !b->final_render_pending(); }, 120000));
    const QTextDocument* doc = static_cast<_DocumentLabel*>(b->body_label)->document();
    ASSERT_NE(doc, nullptr);
    int images = 0;
    for (QTextBlock block = doc->begin(); block.isValid(); block = block.next())
        for (auto it = block.begin(); !it.atEnd(); ++it)
            if (it.fragment().charFormat().isImageFormat()) images += it.fragment().length();
    EXPECT_EQ(images, 5000);
    // (A paragraph this long is laid out as several, one a turn.)
    EXPECT_GE(doc->blockCount(), 2);
    EXPECT_EQ(QString(text_with_emoji(*doc)).remove(QChar(0x200B)).remove('\n'), flags);
    EXPECT_EQ(b->body_label->copy_text().remove(QChar(0x200B)).remove('\n'), flags);
}

// A run too long for any column gets places to break (it overflowed and was
// cut off before), and no line of it runs past the row's edge, however wide
// its characters; Copy gives the text as written.
TEST(MessageBubble, LongRunsWrapAndCopyAsWritten) {
    const struct {
        const char* name;
        QString run;
    } cases[] = {
        {"letters", QString(3 * MARKDOWN_MAX_UNBROKEN_RUN + 7, 'w')},
        {"letters under accents", QString::fromUtf8("e\xCC\x81").repeated(300)},
        {"wide letters", QString("W").repeated(2 * MARKDOWN_MAX_UNBROKEN_RUN)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MessageBubble b("assistant", "before " + c.run + " after", true);
        b.resize(600, 400);
        b.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&b));
        EXPECT_GE(b.body_label->text().count(QChar(0x200B)), 1);
        const QTextDocument* doc = static_cast<_DocumentLabel*>(b.body_label)->document();
        ASSERT_NE(doc, nullptr);
        QTextLayout* layout = doc->begin().layout();
        EXPECT_GT(layout->lineCount(), 2);  // it wraps
        const qreal width = b.body_label->contentsRect().width();
        for (int i = 0; i < layout->lineCount(); ++i)
            EXPECT_LE(layout->lineAt(i).naturalTextWidth(), width + 0.5) << "line " << i;
        EXPECT_EQ(b.body_label->copy_text(), "before " + c.run + " after");
    }
}

TEST(MessageBubble, SetTextShowsAtOnceAndEmptyAssistantTextIsPlain) {
    MessageBubble b("assistant", "# Title");
    EXPECT_EQ(b.full_render_count(), 1);
    EXPECT_EQ(b.body_label->textFormat(), Qt::RichText);
    b.set_text("");
    EXPECT_EQ(b.body_label->textFormat(), Qt::PlainText);
    EXPECT_EQ(b.body_label->text(), "");
    b.set_text("*x*");
    EXPECT_EQ(b.body_label->text(), _markdown_to_html("*x*"));
}

TEST(MessageBubble, UserRowWidthFollowsItsText) {
    QWidget host;
    host.resize(900, 300);
    MessageBubble short_row("user", "hello", false, &host);
    short_row.resize(900, 60);
    host.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
    short_row.resize(900, 60);
    QTextDocument d;
    d.setDefaultFont(short_row.body_label->font());
    d.setPlainText("hello");
    EXPECT_EQ(short_row.body_label->width(), static_cast<int>(d.idealWidth()) + 34);

    MessageBubble long_row("user", QString("word ").repeated(400), false, &host);
    long_row.show();
    long_row.resize(900, 60);
    EXPECT_EQ(long_row.body_label->width(), 850);

    MessageBubble tiny("user", "", false, &host);
    tiny.show();
    tiny.resize(900, 60);
    EXPECT_EQ(tiny.body_label->width(), std::max(60, static_cast<int>(QTextDocument().idealWidth()) + 34));
    // User text is never read as markup, and keeps its break points.
    MessageBubble markup("user", "<b>x</b>" + QString(25, 'y'));
    EXPECT_EQ(markup.body_label->textFormat(), Qt::PlainText);
    EXPECT_TRUE(markup.body_label->text().contains(Z));
}

TEST(MessageBubble, CopyingLeavesZeroWidthSpacesOutAndTakesRenderedText) {
    MessageBubble user("user", QString(30, 'x'));
    EXPECT_EQ(user.body_label->copy_text(), QString(30, 'x'));
    MessageBubble assistant("assistant", "**bold** text");
    EXPECT_EQ(assistant.body_label->copy_text(), "bold text");
}

TEST(CopyButton, ClickCopiesTheSourceAndFlashes) {
    QString text = "first";
    _CopyIconButton button([&] { return text; });
    button.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&button));
    QTest::mouseClick(&button, Qt::LeftButton, {}, QPoint(9, 9));
    EXPECT_EQ(QApplication::clipboard()->text(), "first");
    EXPECT_TRUE(button.copied());
    // An inactive button copies nothing.
    button.setActive(false);
    text = "second";
    QTest::mouseClick(&button, Qt::LeftButton, {}, QPoint(9, 9));
    EXPECT_EQ(QApplication::clipboard()->text(), "first");
}

TEST(UserRow, HoverRevealsTheCopyButton) {
    MessageBubble b("user", "hi");
    EXPECT_FALSE(b.copy_button->active());
    QEvent enter(QEvent::HoverEnter);
    QApplication::sendEvent(&b, &enter);
    EXPECT_TRUE(b.copy_button->active());
    QEvent leave(QEvent::HoverLeave);
    QApplication::sendEvent(&b, &leave);
    EXPECT_FALSE(b.copy_button->active());
}

struct DevMode : ::testing::Test {
    void SetUp() override {
        zephra::test::use_test_developer_secret();
        zephra::test::write_developer_code();
        ASSERT_TRUE(zephra::user_options::is_developer_mode());
    }
};

TEST_F(DevMode, ResultIsCutAfter500CharactersAndProgressKeepsTheNewest200Lines) {
    ToolCallWidget row;
    _ToolChip* chip = row.add_tool_call("grep", "t1");
    row.update_tool_result("t1", "grep", QString(500, 'r'));
    EXPECT_FALSE(chip->result_label->text().contains("truncated"));
    row.update_tool_result("t1", "grep", QString(501, 'r'));
    const QString shown = chip->result_label->text().remove(Z);
    EXPECT_EQ(shown, "Result:\n" + QString(500, 'r') + "\n... (truncated)");

    EXPECT_FALSE(chip->expanded());
    row.append_tool_progress("t1", "line 0");
    EXPECT_TRUE(chip->expanded());
    for (int i = 1; i <= 200; ++i) row.append_tool_progress("t1", QString("line %1").arg(i));
    EXPECT_EQ(chip->progress_lines().size(), 200);
    EXPECT_EQ(chip->progress_lines().front(), "line 1");
    row.append_tool_progress("t1", "");
    EXPECT_EQ(chip->progress_lines().size(), 200);
}

TEST(ToolChip, OutsideDeveloperModeOnlyTheGlyphShowsTheResult) {
    ToolCallWidget row;
    _ToolChip* chip = row.add_tool_call("doc_open", "a");
    row.update_tool_input("a", "{\"file_path\": \"/tmp/\\u4e2d.txt\", \"n\": 1}");
    EXPECT_EQ(chip->input_label->text().remove(Z), QString::fromUtf8("Input:\n{\n  \"file_path\": \"/tmp/中.txt\",\n  \"n\": 1\n}"));
    row.update_tool_input("a", "{\"file_pa");  // still streaming
    EXPECT_EQ(chip->input_label->text().remove(Z), "Input:\n{\"file_pa");
    row.mark_tool_running("a");
    EXPECT_EQ(chip->status_label->text(), "running...");
    row.update_tool_result("a", "doc_open", "content");
    EXPECT_EQ(chip->status_glyph->text(), QString::fromUtf8("✓"));
    EXPECT_TRUE(chip->result_label->isHidden());
    EXPECT_TRUE(chip->result_label->text().isEmpty());
    row.append_tool_progress("a", "ignored");
    EXPECT_TRUE(chip->progress_lines().isEmpty());
    // Clicking the header toggles the detail panel and its arrow.
    row.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&row));
    QTest::mouseClick(chip->header(), Qt::LeftButton);
    EXPECT_TRUE(chip->expanded());
    EXPECT_EQ(chip->arrow_label->text(), QString::fromUtf8("⌃"));
    QTest::mouseClick(chip->header(), Qt::LeftButton);
    EXPECT_FALSE(chip->expanded());
    // Unknown ids are ignored.
    row.update_tool_result("nope", "x", "y");
    row.append_tool_progress("nope", "y");
}

TEST(ToolRow, SummaryListsChipsInFilingOrderAndSkipsStepLines) {
    ToolCallWidget row;
    row.add_gui_action_line(QString::fromUtf8("🖥 click"));
    EXPECT_EQ(row.summary_text(), "");
    row.add_tool_call("grep", "1");
    row.add_gui_action_line(QString::fromUtf8("🖥 type \"x\""));
    row.add_tool_call("doc_open", "2");
    EXPECT_EQ(row.summary_text(), "[Used tool: grep]\n[Used tool: doc_open]");
    // A repeated id files the new chip in place of the old one; both show.
    _ToolChip* again = row.add_tool_call("dir_listing", "1");
    EXPECT_EQ(row.chip("1"), again);
    EXPECT_EQ(row.summary_text(), "[Used tool: dir_listing]\n[Used tool: doc_open]");
    EXPECT_EQ(row.items().size(), 5);
}

TEST(StepLine, FailureMarkStaysOnceShown) {
    _GuiActionLine ok(QString::fromUtf8("🖥 click"), "ok");
    EXPECT_FALSE(ok.failed());
    ok.set_status("failed");
    EXPECT_TRUE(ok.failed());
    EXPECT_EQ(ok.mark_label()->text(), QString::fromUtf8("✗"));
    ok.set_status("ok");
    EXPECT_TRUE(ok.failed());
    _GuiActionLine born_failed("x", "failed");
    EXPECT_TRUE(born_failed.failed());
}

TEST(ThinkingRow, AnimatesUntilStoppedAndFitsItsText) {
    ThinkingIndicator t(true);
    _ThinkingShimmer* s = t.shimmer();
    EXPECT_EQ(s->text, "Thinking");
    EXPECT_TRUE(s->running());
    EXPECT_GE(s->height(), 28);
    const double before = s->shimmer_phase;
    QTest::qWait(120);
    EXPECT_NE(s->shimmer_phase, before);
    t.stop();
    EXPECT_FALSE(s->running());
}

TEST(Notices, ErrorNoticeIsNamedForTheSheetAndShowsTextNotMarkup) {
    SystemMessage err("Error: <b>boom</b>", true);
    EXPECT_EQ(err.objectName(), "system_message_error");
    EXPECT_EQ(err.label()->textFormat(), Qt::PlainText);
    SystemMessage note("Stopped.");
    EXPECT_EQ(note.objectName(), "system_message");
    AssistantGroupFooter footer([] { return QString("a"); });
    EXPECT_TRUE(footer.copy_button()->active());
}
