// Chatting in the main window on a real X server: typed text and Enter start
// a real turn against the loopback gateway, the streamed reply shows in the
// window, the stop button stops it; switching conversations while a turn
// streams replays what it gathered; a GUI script shows the strip and guards
// the window against closing; a quota error opens the rate-limit dialog.

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QListWidget>
#include <QTest>
#include <QThread>
#include <QTimer>

#include "app/account/auth.h"
#include "app/chat/chat_worker.h"
#include "app/data/paths.h"
#include "app/data/storage.h"
#include "app/tools/desktop/screen_errand.h"
#include "support/gateway_fixture.h"
#include "support/scripted_errand_desk.h"
#include "ui/chat/chat_widget.h"
#include "ui/chat/chat_widget_input.h"
#include "ui/chat/message_widget.h"
#include "ui/dialogs/rate_limit_dialog.h"
#include "ui/main_window.h"
#include "ui/overlays/desk_control_overlay.h"
#include "ui/overlays/todo_overlay.h"
#include "ui/sidebar/sidebar.h"
#include "ui/ui_services.h"
#include "support/event_wait.h"

namespace zephra::ui {
namespace {

using test::Reply;
using test::sse;
using zephra::test::wait_until;

Json final_text(const std::string& text) {
    return Json{{"content_list", Json::array({Json{{"type", "text"}, {"text", text}}})},
                {"usage", Json{{"input_tokens", 1}, {"output_tokens", 1}}}};
}

struct WindowChat : test::GatewayFixture {
    std::vector<int> exits;
    std::unique_ptr<MainWindow> w;

    void SetUp() override {
        GatewayFixture::SetUp();
        paths::reload_for_tests();
        auth::reset_auth_hooks();
        auth::auth_hooks().stop_mcp_server = [] {};
        auth::auth_hooks().start_mcp_server = [] {};
        net_hooks().api_base = [this] { return fake.url(); };
        fake.on("POST", "/api/v1/memory/list", {Reply::envelope({{"entries", Json::array()}})});
        account_profile_source() = [] { return AccountProfile{"tester", "", "u-1"}; };
        process_exit() = [this](int code) { exits.push_back(code); };
    }
    void TearDown() override {
        if (w && w->chat()) {
            w->chat()->shutdown_workers();
            EXPECT_TRUE(wait_until([&] { return w->chat()->orphaned_worker_count() == 0; }, 15000));
        }
        w.reset();
        tools::set_errand_desk(nullptr);
        GatewayFixture::TearDown();
    }
    void open_window(int stored = 0) {
        fake.start();
        test::write_file(map_file(), "{\"llm\": \"test\", \"test_backend_url\": \"" + fake.url() + "\"}");
        paths::set_current_user("tester", std::string("u-1"));
        {
            ConversationStore seed;
            for (int i = 0; i < stored; ++i) {
                auto c = std::make_shared<Conversation>(std::nullopt, "Stored " + std::to_string(i));
                c->messages = Json::array({Json{{"role", "user"}, {"content", "old question " + std::to_string(i)}},
                                           Json{{"role", "assistant"}, {"content", "old answer " + std::to_string(i)}}});
                seed.conversations.push_back(c);
            }
            seed.save();
        }
        w = std::make_unique<MainWindow>();
        w->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
        ASSERT_TRUE(wait_until([&] { return w->chat() && w->chat()->current_conversation() != nullptr; }));
    }
    ChatWidget* chat() const { return w->chat(); }
    void type_and_enter(const QString& text) {
        QWidget* edit = chat()->input()->line_edit;
        edit->setFocus();
        QTest::keyClicks(edit, text);
        QTest::keyClick(edit, Qt::Key_Return);
    }
    bool sending() const {
        return chat()->state(chat()->current_id()).is_sending;
    }
    QList<MessageBubble*> bubbles() const {
        QList<MessageBubble*> out;
        for (QWidget* r : chat()->message_rows())
            if (auto* b = qobject_cast<MessageBubble*>(r)) out << b;
        return out;
    }
    QString last_bubble_text() const {
        const auto b = bubbles();
        return b.isEmpty() ? QString() : b.last()->raw_text();
    }
};

TEST_F(WindowChat, TypeEnterStreamedReplyThenStopAndContinue) {
    test::Gate more;
    Reply held = Reply::stream({sse("text_delta", "Working on it"), sse("text_delta", " still")});
    held.gates = {nullptr, &more};
    held.hold_open = true;
    fake.on("POST", kStreamPath,
            {Reply::stream({sse("text_delta", "Hello "), sse("text_delta", "**there**"),
                            sse("final", final_text("Hello **there**"))}),
             held,
             Reply::stream({sse("text_delta", "Done now."), sse("final", final_text("Done now."))})});
    open_window();
    auto conv = chat()->current_conversation();

    type_and_enter("hi   there");
    EXPECT_EQ(chat()->input()->button_mode(), "stop");
    ASSERT_TRUE(wait_until([&] { return !sending(); }));
    EXPECT_EQ(last_bubble_text(), "Hello **there**");
    EXPECT_EQ(bubbles().last()->body_label->text(), _markdown_to_html("Hello **there**"));
    // The title reached the sidebar.
    EXPECT_EQ(w->sidebar()->list_widget->currentItem()->text(), "hi there");
    EXPECT_EQ(conv->messages, Json::array({Json{{"role", "user"}, {"content", "hi   there"}},
                                           Json{{"role", "assistant"}, {"content", "Hello **there**"}}}));

    type_and_enter("and now?");
    ASSERT_TRUE(wait_until([&] { return last_bubble_text() == "Working on it"; }));
    EXPECT_TRUE(sending());
    // The stop button is the send button in its stop mode.
    QTest::mouseClick(chat()->input()->send_btn, Qt::LeftButton);
    EXPECT_FALSE(sending());
    EXPECT_EQ(chat()->input()->button_mode(), "continue");
    more.open();
    QList<SystemMessage*> notices;
    for (QWidget* r : chat()->message_rows())
        if (auto* n = qobject_cast<SystemMessage*>(r)) notices << n;
    ASSERT_EQ(notices.size(), 1);
    EXPECT_EQ(notices[0]->label()->text(), "Stopped.");
    // The half-streamed text is not kept.
    EXPECT_EQ(conv->messages.size(), 3u);
    EXPECT_EQ(last_bubble_text(), "and now?");

    // Enter on an empty input continues.
    QTest::keyClick(chat()->input()->line_edit, Qt::Key_Return);
    ASSERT_TRUE(wait_until([&] { return !sending() && conv->messages.size() == 4u; }));
    EXPECT_EQ(conv->messages[3], (Json{{"role", "assistant"}, {"content", "Done now."}}));
    ConversationStore reread;
    EXPECT_EQ(reread.get_conversation(conv->id)->messages, conv->messages);
}

TEST_F(WindowChat, SwitchingConversationsReplaysARunningTurn) {
    test::Gate rest;
    Reply held = Reply::stream({sse("text_delta", "Part one. "), sse("text_delta", "Part two."),
                                sse("final", final_text("Part one. Part two."))});
    held.gates = {nullptr, &rest, nullptr};
    fake.on("POST", kStreamPath, {held});
    open_window(2);
    Sidebar* sb = w->sidebar();
    // The newest stored conversation is on show; start a turn in a new one.
    QTest::mouseClick(sb->new_btn, Qt::LeftButton);
    auto running = chat()->current_conversation();
    ASSERT_TRUE(running->messages.empty());
    type_and_enter("tell me a story");
    ASSERT_TRUE(wait_until([&] { return last_bubble_text() == "Part one. "; }));

    // Another conversation: its own rows, the running one's text not drawn.
    QListWidgetItem* other = sb->list_widget->item(2);
    QTest::mouseClick(sb->list_widget->viewport(), Qt::LeftButton, {},
                      sb->list_widget->visualItemRect(other).center());
    ASSERT_NE(chat()->current_id().toStdString(), running->id);
    EXPECT_EQ(last_bubble_text(), "old answer 1");
    EXPECT_EQ(chat()->input()->button_mode(), "send");  // a background turn does not lock this input

    // Back: the text so far in one assistant row after the user's message.
    sb->select_conversation(QString::fromStdString(running->id));
    ASSERT_EQ(chat()->current_id().toStdString(), running->id);
    auto rows = bubbles();
    ASSERT_EQ(rows.size(), 2);
    EXPECT_EQ(rows[0]->raw_text(), "tell me a story");
    EXPECT_EQ(rows[1]->raw_text(), "Part one. ");
    EXPECT_EQ(chat()->input()->button_mode(), "stop");

    rest.open();
    ASSERT_TRUE(wait_until([&] { return running->messages.size() == 2u && !sending(); }));
    EXPECT_EQ(last_bubble_text(), "Part one. Part two.");
    EXPECT_EQ(bubbles().size(), 2);
}

TEST_F(WindowChat, GuiScriptShowsTheStripAndGuardsTheWindow) {
    auto desk = std::make_shared<test::ScriptedDesk>();
    tools::set_errand_desk(desk);
    const Json script = {{"script", "wait()"}};
    test::Gate answer;
    Reply last = Reply::stream({sse("text_delta", "Finished."), sse("final", final_text("Finished."))});
    last.gates = {&answer, nullptr};
    fake.on("POST", kStreamPath,
            {Reply::stream({sse("tool_use_start", {{"id", "s1"}, {"name", "screen_errand"}}),
                            sse("tool_use_end", {{"id", "s1"}, {"name", "screen_errand"}, {"input", script}}),
                            sse("final", Json{{"content_list", Json::array({Json{{"type", "tool_use"},
                                                                                  {"id", "s1"},
                                                                                  {"name", "screen_errand"},
                                                                                  {"input", script}}})},
                                              {"usage", Json{{"input_tokens", 1}, {"output_tokens", 1}}}})}),
             last});
    open_window();
    type_and_enter("wait a moment on screen");
    ASSERT_TRUE(wait_until([&] { return w->close_guarded(); }));
    ASSERT_NE(w->desk_control_overlay(), nullptr);
    EXPECT_TRUE(w->desk_control_overlay()->isVisible());
    EXPECT_TRUE(w->todo_overlay()->isVisible());
    // Closing is refused while the agent operates the desktop.
    w->close();
    EXPECT_TRUE(w->isVisible());
    EXPECT_TRUE(exits.empty());

    answer.open();
    ASSERT_TRUE(wait_until([&] { return !w->close_guarded() && !sending(); }));
    EXPECT_TRUE(wait_until([&] { return !w->desk_control_overlay()->isVisible(); }, 5000));
    // The script's step line was drawn in the tool row.
    QStringList steps;
    for (QWidget* r : chat()->message_rows())
        if (auto* t = qobject_cast<ToolCallWidget*>(r))
            for (QWidget* i : t->items())
                if (auto* l = qobject_cast<_GuiActionLine*>(i)) steps << l->text_label()->text();
    EXPECT_EQ(steps, QStringList{QString::fromUtf8("🖥 wait")});
}

TEST_F(WindowChat, QuotaErrorOpensTheRateLimitDialog) {
    fake.on("POST", kStreamPath, {Reply::with_status(429, "{\"detail\": \"slow down\"}")});
    open_window();
    QString shown;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (QWidget* m = QApplication::activeModalWidget()) {
            shown = m->metaObject()->className();
            m->close();
        }
    });
    poll.start(20);
    type_and_enter("one more please");
    ASSERT_TRUE(wait_until([&] { return !shown.isEmpty(); }));
    EXPECT_EQ(shown, "zephra::ui::RateLimitDialog");
    ASSERT_TRUE(wait_until([&] { return !sending(); }));
    for (QWidget* r : chat()->message_rows()) EXPECT_EQ(qobject_cast<SystemMessage*>(r), nullptr);
}

TEST_F(WindowChat, DeletingARunningConversationStopsItsTurn) {
    test::Gate never;
    Reply held = Reply::stream({sse("text_delta", "busy"), sse("text_delta", " forever")});
    held.gates = {nullptr, &never};
    held.hold_open = true;
    fake.on("POST", kStreamPath, {held});
    open_window(1);
    QTest::mouseClick(w->sidebar()->new_btn, Qt::LeftButton);
    auto conv = chat()->current_conversation();
    const QString id = QString::fromStdString(conv->id);
    type_and_enter("keep going");
    ASSERT_TRUE(wait_until([&] { return last_bubble_text() == "busy"; }));
    QPointer<ChatWorker> worker = chat()->worker_for(id);
    ASSERT_TRUE(worker);
    w->sidebar()->request_delete(id);
    EXPECT_EQ(w->store()->get_conversation(conv->id), nullptr);
    EXPECT_TRUE(wait_until([&] { return !worker; }, 15000));
    never.open();
    // The gate lives on this test's stack: the server's handler may still be
    // waking from it, so the server stops (its handlers joined) before the
    // gate goes.
    fake.stop();
}

}  // namespace
}  // namespace zephra::ui
