// A reply's images and raw HTML: no file, device or FIFO is ever opened for
// what a reply names, images show as their text, HTML nests no deeper than
// the bound, and the few inline tags models write still show.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QAbstractTextDocumentLayout>
#include <QDir>
#include <QImage>
#include <QPainter>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextFrame>
#include <QTextList>
#include <QTextTable>
#include <QVBoxLayout>
#include <QWidget>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/event_wait.h"
#include "ui/chat/document_label_p.h"
#include "ui/chat/reply_render/markdown_bounds.h"
#include "ui/chat/message_widget.h"
#include "ui/chat/reply_render/reply_html.h"

using namespace zephra::ui;

namespace {

// A FIFO that tells whether anyone opened it for reading: such a reader
// blocks in open() until a writer comes, so a writer's open that succeeds
// (non-blocking, it fails while nobody reads) found one, and releases it.
class WatchedFifo {
public:
    explicit WatchedFifo(const QString& path) : path_(path.toStdString()) {
        ok_ = ::mkfifo(path_.c_str(), 0600) == 0;
        watcher_ = std::thread([this] {
            while (!stop_) {
                const int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (fd >= 0) {
                    opened_ = true;
                    ::close(fd);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    }
    ~WatchedFifo() {
        stop_ = true;
        watcher_.join();
        ::unlink(path_.c_str());
    }
    bool made() const { return ok_; }
    bool opened() const { return opened_; }

private:
    std::string path_;
    bool ok_ = false;
    std::atomic<bool> stop_{false}, opened_{false};
    std::thread watcher_;
};

// Whether any character of `doc` still names a resource.
bool names_a_resource(const QTextDocument& doc) {
    for (QTextBlock b = doc.begin(); b.isValid(); b = b.next()) {
        if (b.blockFormat().hasProperty(QTextFormat::BackgroundImageUrl)) return true;
        for (auto it = b.begin(); !it.atEnd(); ++it) {
            const QTextCharFormat f = it.fragment().charFormat();
            if (f.isImageFormat() || f.hasProperty(QTextFormat::BackgroundImageUrl)) return true;
        }
    }
    return false;
}

int html_test_tables(QTextFrame* frame) {
    int n = 0;
    for (QTextFrame* child : frame->childFrames()) n += (qobject_cast<QTextTable*>(child) ? 1 : 0) + html_test_tables(child);
    return n;
}

}  // namespace

TEST(ReplyResources, NamesInAReplyAreNeverOpenedAndImagesShowTheirText) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString fifo = dir.filePath(QStringLiteral("pic.png"));
    WatchedFifo watch(fifo);
    ASSERT_TRUE(watch.made());
    const QString before = QDir::currentPath();
    QDir::setCurrent(dir.path());  // for the relative name
    struct Case {
        QString reply, shown;
    };
    const Case cases[] = {
        {"Look: ![x](/dev/zero)", "Look: x"},
        {"Look: ![x](/dev/ptmx) done", "Look: x done"},
        {"Look: ![the fifo](" + fifo + ") done", "Look: the fifo done"},
        {"![a *b* c](file://" + fifo + ")", "a b c"},
        {"![x](file:///dev/zero)", "x"},
        {"![rel](pic.png)", "rel"},
        {"![](pic.png)", ""},
        {"[![linked](pic.png)](https://example.com)", "linked"},
        {"Inline <img src=\"" + fifo + "\"/> here", "Inline <img src=\"" + fifo + "\"/> here"},
        {"<img src=\"/dev/zero\">", "<img src=\"/dev/zero\">"},
        {"<span style=\"background-image:url(" + fifo + ")\">s</span>",
         "<span style=\"background-image:url(" + fifo + ")\">s</span>"},
        {"<table background=\"" + fifo + "\"><tr><td>c</td></tr></table>",
         "<table background=\"" + fifo + "\"><tr><td>c</td></tr></table>"},
        {"| a |\n|---|\n| ![cell](" + fifo + ") |\n", "a\ncell"},
    };
    QWidget host;
    auto* column = new QVBoxLayout(&host);
    host.resize(700, 500);
    host.show();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply.toStdString());
        auto* b = new MessageBubble("assistant", c.reply, true);
        column->addWidget(b);
        ASSERT_TRUE(zephra::test::wait_until([&] { return b->body_label->height() > 0; }, 5000));
        (void)host.grab();  // laid out and painted
        const QTextDocument* doc = static_cast<_DocumentLabel*>(b->body_label)->document();
        ASSERT_NE(doc, nullptr);
        EXPECT_EQ(doc->toPlainText().remove(QChar(0x200B)).trimmed(), c.shown);
        EXPECT_FALSE(names_a_resource(*doc));
        delete b;
    }
    // Streamed, in pieces, as well.
    auto* streamed = new MessageBubble("assistant", QString(), true);
    column->addWidget(streamed);
    for (int i = 0; i < 40; ++i) streamed->append_stream_text("Step ![shot](" + fifo + ") and <img src=\"" + fifo + "\">\n\n");
    ASSERT_TRUE(zephra::test::wait_until([&] { return !streamed->redraw_pending(); }, 5000));
    (void)host.grab();
    streamed->finalize_markdown_render();
    ASSERT_TRUE(zephra::test::wait_until([&] { return !streamed->final_render_pending(); }, 10000));
    (void)host.grab();
    EXPECT_FALSE(names_a_resource(*static_cast<_DocumentLabel*>(streamed->body_label)->document()));
    QDir::setCurrent(before);
    EXPECT_FALSE(watch.opened());
}

// Whatever HTML reaches a document for outside text, its resources are
// answered by the document: style sheets, backgrounds and images alike.
TEST(ReplyResources, AnOutsideDocumentReadsNothingItsHtmlNames) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString fifo = dir.filePath(QStringLiteral("named"));
    WatchedFifo watch(fifo);
    ASSERT_TRUE(watch.made());
    const QString html = "<html><head><style>@import url(" + fifo + ");</style></head><body background=\"" + fifo +
                         "\"><p>a <img src=\"" + fifo + "\"/> <img src=\"file://" + fifo +
                         "\"/> <span style=\"background-image:url(" + fifo + ")\">b</span></p><table background=\"" +
                         fifo + "\"><tr><td background=\"" + fifo + "\">c</td></tr></table></body></html>";
    std::unique_ptr<QTextDocument> doc = label_document(QFont());
    doc->setHtml(html);
    doc->setTextWidth(400);
    QImage canvas(500, 300, QImage::Format_ARGB32_Premultiplied);
    QPainter painter(&canvas);
    doc->documentLayout()->draw(&painter, {});
    painter.end();
    EXPECT_TRUE(doc->toPlainText().contains("a "));
    EXPECT_FALSE(watch.opened());
}

TEST(ReplyHtml, InlineTagsShowAndEverythingElseIsText) {
    struct Case {
        QString reply, html_has, text;
    };
    const Case cases[] = {
        {"H<sub>2</sub>O", "vertical-align:sub", "H2O"},
        {"x<sup>2</sup>", "vertical-align:super", "x2"},
        {"Press <kbd>Ctrl</kbd>", "monospace", "Press Ctrl"},
        {"<b>bold</b> and <i>it</i>", "font-weight:700", "bold and it"},
        {"<strong>s</strong> <em>e</em> <u>u</u>", "text-decoration: underline", "s e u"},
        {"one<br>two", "<br />", "one\ntwo"},
        {"| a | b |\n|---|---|\n| x<br>y | z |\n", "<br />", "a\nb\nx\ny\nz"},
        {"<b>open</b> <b>never closed and the rest", "font-weight:700", "open <b>never closed and the rest"},
        {"Use `<br>` or `<b>x</b>`", "monospace", "Use <br> or <b>x</b>"},
        {"```html\n<div class=\"a\"><br></div>\n```", "<pre", "<div class=\"a\"><br></div>"},
        {"<div>block</div>", "", "<div>block</div>"},
        {"<b class=\"x\">attr</b>", "", "<b class=\"x\">attr</b>"},
        {"<!-- hidden -->shown", "", "<!-- hidden -->shown"},
        {"<b>\nalone\n</b>", "", "<b> alone </b>"},
        {"a <https://example.com> b", "href=\"https://example.com\"", "a https://example.com b"},
        {"mail <me@example.com>", "href=\"mailto:me@example.com\"", "mail me@example.com"},
        {"1 < 2 and 3 > 2", "", "1 < 2 and 3 > 2"},
        // Qt would hand what a pair holds to its HTML import as it is.
        {"<b>a \\<i> c *em*</b> d", "", "<b>a <i> c em</b> d"},
        {"<b>a &lt;table&gt; c</b>", "", "<b>a <table> c</b>"},
        {"<b>x <div> y</b>", "", "<b>x <div> y</b>"},
        {"<b>x <sub>2</sub> <i>y</i></b>", "vertical-align:sub", "x 2 y"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply.toStdString());
        const QString html = _markdown_to_html(c.reply);
        if (!c.html_has.isEmpty()) EXPECT_TRUE(html.contains(c.html_has)) << html.toStdString();
        std::unique_ptr<QTextDocument> doc = label_document(QFont());
        doc->setHtml(html);
        EXPECT_EQ(doc->toPlainText().remove(QChar(0x200B)).replace(QChar(0x2028), '\n').trimmed(), c.text);
    }
}

TEST(ReplyHtml, NestedHtmlIsTextBeyondTheBoundAndMakesNoTable) {
    const int n = 7000;  // past the export's stack once
    const QString cases[] = {
        QStringLiteral("<table><tr><td>").repeated(n) + "deep",
        QStringLiteral("<ul><li>").repeated(n) + "deep",
        QStringLiteral("<div>").repeated(n) + "deep",
        QStringLiteral("<blockquote>").repeated(n) + "deep",
        QStringLiteral("<span>").repeated(n) + "deep",
        QStringLiteral("<sup>").repeated(n) + "deep" + QStringLiteral("</sup>").repeated(n),
        QStringLiteral("<b><i>").repeated(n) + "deep",
        QStringLiteral("<b><i>").repeated(n) + "deep" + QStringLiteral("</i></b>").repeated(n),
        QStringLiteral("<sup>").repeated(n) + "deep" + QStringLiteral("</sup>").repeated(n),
        "<b>" + QStringLiteral("\\<div>").repeated(n) + "deep</b>",
        QStringLiteral("<div>\n").repeated(n) + "deep",
    };
    for (const QString& md : cases) {
        SCOPED_TRACE(md.left(16).toStdString());
        const QString confined = confine_reply_html(md);
        // What Qt's reader is handed keeps at most the bound of tags open.
        int open = 0, most = 0;
        for (qsizetype i = 0; i + 1 < confined.size(); ++i) {
            if (confined.at(i) != QLatin1Char('<') || confined.at(i + 1) == QChar(0x200B)) continue;
            open += confined.at(i + 1) == QLatin1Char('/') ? -1 : 1;
            most = std::max(most, open);
        }
        EXPECT_LE(most, MARKDOWN_MAX_LIST_DEPTH);
        std::unique_ptr<QTextDocument> doc = label_document(QFont());
        doc->setHtml(_markdown_to_html(md));
        EXPECT_TRUE(doc->toPlainText().contains("deep"));
        EXPECT_EQ(html_test_tables(doc->rootFrame()), 0);
        for (QTextBlock b = doc->begin(); b.isValid(); b = b.next())
            if (b.textList()) EXPECT_LE(b.textList()->format().indent(), MARKDOWN_MAX_LIST_DEPTH);
        (void)doc->toHtml();  // the export walks it without running out of stack
    }
    // Within the bound the tags are kept as written.
    const QString within = QStringLiteral("<sup>").repeated(MARKDOWN_MAX_LIST_DEPTH) + "x" +
                           QStringLiteral("</sup>").repeated(MARKDOWN_MAX_LIST_DEPTH);
    EXPECT_EQ(confine_reply_html(within), within);
    EXPECT_EQ(confine_reply_html("no markup at all"), "no markup at all");
}
