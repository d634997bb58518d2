// What the main window draws, opened as the program opens it (its look from
// the start-up function, nothing applied by the test): a streamed Markdown
// reply keeps its last paragraph on screen; the welcome layout of an empty
// conversation with an attachment, and its input's placeholder at the
// window's least size.

#include <gtest/gtest.h>

#include <QImage>
#include <QLabel>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QTextDocument>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "support/event_wait.h"
#include "support/program_window.h"
#include "ui/chat/chat_widget.h"
#include "ui/chat/attachment_widgets.h"
#include "ui/chat/chat_widget_input.h"
#include "ui/chat/message_widget.h"

namespace zephra::ui {
namespace {

using test::Reply;
using test::sse;
using test::wait_until;

struct WindowDrawing : test::ProgramWindow {
    ChatWidget* chat() const { return window->chat(); }
    bool chat_idle() const { return !chat()->state(chat()->current_id()).is_sending; }
    QList<MessageBubble*> bubbles() const {
        QList<MessageBubble*> out;
        for (QWidget* r : chat()->message_rows())
            if (auto* b = qobject_cast<MessageBubble*>(r)) out << b;
        return out;
    }
};

// A reply of headings, a table, a code block, a quote, a paragraph that
// wraps, a rule and a last paragraph, streamed in pieces. `repeat`: how
// often the middle blocks come (a long reply gets its final render from the
// thread pool).
Reply streamed_report(int repeat) {
    std::vector<std::string> pieces = {"# Report\n\n", "Some **intro** text.\n\n"};
    for (int i = 0; i < repeat; ++i)
        for (const char* p : {"## Table\n\n", "| a | b |\n|---|---|\n| 1 | 2 |\n| 3 | 4 |\n\n", "## Code\n\n",
                              "```cpp\nint main() {\n  return 0;\n}\n```\n\n", "> A quoted line\n> and another.\n\n",
                              "A paragraph of ordinary words that wraps over more than one line in the column, as "
                              "replies do, and more words.\n\n"})
            pieces.push_back(p);
    pieces.push_back("---\n\n");
    pieces.push_back("That is all.");
    std::string whole;
    std::vector<std::string> events;
    for (const auto& p : pieces) {
        whole += p;
        events.push_back(sse("text_delta", p));
    }
    events.push_back(sse("final", Json{{"content_list", Json::array({Json{{"type", "text"}, {"text", whole}}})},
                                       {"usage", Json{{"input_tokens", 1}, {"output_tokens", 1}}}}));
    Reply r = Reply::stream(events);
    // Slower than a redraw interval for the short one: it is drawn piece by piece.
    r.chunk_delay = std::chrono::milliseconds(repeat > 1 ? 10 : 60);
    return r;
}

// Once the turn is over the bubble is as tall as its text at the width it is
// drawn at, and the last paragraph lies inside the visible column.
TEST_F(WindowDrawing, AStreamedMarkdownReplyEndsWithItsLastParagraphShown) {
    const std::vector<int> repeats = {1, 20};
    std::vector<Reply> replies;
    for (const int r : repeats) replies.push_back(streamed_report(r));
    fake.on("POST", kStreamPath, replies);
    open_signed_in();
    for (const int repeat : repeats) {
        SCOPED_TRACE(repeat);
        chat()->clear_for_new(chat()->session()->store()->create_conversation("Untitled", "task"));
        chat()->input()->line_edit->setPlainText("show me");
        chat()->_on_send();
        ASSERT_TRUE(wait_until([&] { return chat_idle(); }, 30000));
        const auto rows = bubbles();
        ASSERT_EQ(rows.size(), 2);
        MessageBubble* reply = rows[1];
        ASSERT_TRUE(wait_until([&] { return reply->full_render_count() > 0 && !reply->final_render_pending(); }, 10000));
        QTest::qWait(200);  // laid out as the event loop leaves it
        QLabel* body = reply->body_label;
        ASSERT_TRUE(body->isVisible());
        QTextDocument doc;
        doc.setDocumentMargin(0);
        doc.setDefaultFont(body->font());
        doc.setHtml(body->text());
        doc.setTextWidth(body->contentsRect().width());
        const int needed = static_cast<int>(std::ceil(doc.size().height()));
        EXPECT_GE(body->contentsRect().height(), needed);
        auto* scroll = chat()->findChild<QScrollArea*>("chat_scroll");
        ASSERT_NE(scroll, nullptr);
        scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
        QTest::qWait(50);
        const QPoint end = body->mapTo(scroll->viewport(), QPoint(0, body->contentsRect().top() + needed));
        EXPECT_LE(end.y(), scroll->viewport()->height());
    }
}

// The window's pixels as the X server shows them, after a full repaint.
QImage shown_window(QWidget* w) {
    w->repaint();
    QTest::qWait(100);
    return w->screen()->grabWindow(w->winId()).toImage();
}

// An image pasted into an empty conversation: the welcome layout stays
// whole. The strip's row shows the page beneath it wherever no chip is (no
// black band, no stale copy of the title or the placeholder), and the title
// is drawn once, above the strip.
TEST_F(WindowDrawing, AnAttachmentInTheWelcomeLayoutLeavesThePageClean) {
    open_signed_in();
    chat()->clear_for_new(chat()->session()->store()->create_conversation("Untitled", "task"));
    ASSERT_TRUE(chat()->current_conversation()->messages.empty());
    QImage picture(16, 16, QImage::Format_RGB32);
    picture.fill(Qt::red);
    const auto path = _save_clipboard_image_to_tmp(picture);
    ASSERT_TRUE(path);
    chat()->_on_image_pasted(*path);
    AttachmentBar* strip = chat()->attachment_bar();
    ASSERT_EQ(strip->attachments().size(), 1);
    QTest::qWait(300);
    ASSERT_TRUE(strip->isVisible());
    ASSERT_GT(strip->height(), 0);
    for (int round = 0; round < 2; ++round) {  // as first drawn, and after a full repaint
        SCOPED_TRACE(round);
        const QImage shown = shown_window(window.get());
        const qreal dpr = shown.width() / qreal(window->width());
        const QRect band(strip->mapTo(window.get(), QPoint(0, 0)), strip->size());
        QList<QRect> chips;
        for (auto* chip : strip->findChildren<AttachmentChip*>())
            chips << QRect(chip->mapTo(window.get(), QPoint(0, 0)), chip->size()).adjusted(-2, -2, 2, 2);
        const QColor page = shown.pixelColor(QPoint(band.left() + 4, band.top() - 4) * dpr);
        EXPECT_EQ(page, QColor("#ffffff"));
        int wrong = 0;
        QPoint first_wrong;
        for (int y = band.top(); y < band.bottom(); y += 2)
            for (int x = band.left(); x < band.right(); x += 3) {
                const QPoint p(x, y);
                if (std::any_of(chips.begin(), chips.end(), [&](const QRect& c) { return c.contains(p); })) continue;
                if (shown.pixelColor(p * dpr) != page && !wrong++) first_wrong = p;
            }
        EXPECT_EQ(wrong, 0) << "first at " << first_wrong.x() << "," << first_wrong.y() << ": "
                            << shown.pixelColor(first_wrong * dpr).name().toStdString();
    }
    auto* title = chat()->findChild<QLabel*>("chat_empty_title");
    ASSERT_NE(title, nullptr);
    EXPECT_TRUE(title->isVisible());
    EXPECT_LE(title->mapTo(window.get(), QPoint(0, title->height())).y(), strip->mapTo(window.get(), QPoint(0, 0)).y());
}

// At the window's least size the welcome placeholder wraps onto a second
// line: the editor is tall enough for all of it.
TEST_F(WindowDrawing, TheWelcomePlaceholderFitsItsEditorAtTheLeastSize) {
    open_signed_in();
    chat()->clear_for_new(chat()->session()->store()->create_conversation("Untitled", "task"));
    for (const QSize size : {QSize(800, 500), QSize(1100, 750)}) {
        SCOPED_TRACE(size.width());
        window->resize(size);
        QTest::qWait(300);
        PasteAwareTextEdit* edit = chat()->input()->line_edit;
        ASSERT_TRUE(edit->toPlainText().isEmpty());
        const QString placeholder = edit->placeholderText();
        ASSERT_FALSE(placeholder.isEmpty());
        const int margin = static_cast<int>(edit->document()->documentMargin());
        const QRect needed = edit->fontMetrics().boundingRect(
            QRect(0, 0, edit->viewport()->width() - margin, 1 << 20), Qt::AlignTop | Qt::TextWordWrap, placeholder);
        EXPECT_LE(margin + needed.height(), edit->viewport()->height())
            << "placeholder " << needed.height() << " px in a " << edit->viewport()->width() << " x "
            << edit->viewport()->height() << " editor";
        if (size.width() == 800) EXPECT_GT(needed.height(), edit->fontMetrics().lineSpacing());  // it does wrap
    }
}

}  // namespace
}  // namespace zephra::ui
