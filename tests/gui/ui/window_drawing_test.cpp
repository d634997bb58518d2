// What the main window draws, opened as the program opens it (its look from
// the start-up function, nothing applied by the test): a streamed Markdown
// reply keeps its last paragraph on screen.

#include <gtest/gtest.h>

#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QTextDocument>

#include <cmath>
#include <string>
#include <vector>

#include "support/event_wait.h"
#include "support/program_window.h"
#include "ui/chat/chat_widget.h"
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

}  // namespace
}  // namespace zephra::ui
