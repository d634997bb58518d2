// Chatting in the main window on a real X server: typed text and Enter start
// a real turn against the loopback gateway, the streamed reply shows in the
// window, the stop button stops it; switching conversations while a turn
// streams replays what it gathered; a GUI script shows the strip and guards
// the window against closing, and a stop in the middle of one releases the
// desktop at once; a quota error opens the rate-limit dialog.

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QListWidget>
#include <QProcess>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <atomic>

#include "app/account/auth.h"
#include "app/chat/chat_worker.h"
#include "app/data/paths.h"
#include "app/data/storage.h"
#include "app/tools/desktop/screen_errand.h"
#include "support/gateway_fixture.h"
#include "support/program_window.h"
#include "support/scripted_errand_desk.h"
#include "ui/chat/chat_widget.h"
#include "ui/chat/chat_widget_input.h"
#include "ui/chat/message_widget.h"
#include "ui/dialogs/rate_limit_dialog.h"
#include "ui/main_window.h"
#include "ui/overlays/desk_control_overlay.h"
#include "ui/overlays/todo_overlay.h"
#include "ui/style/icon_buttons.h"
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

namespace {

// Holds the scripted desktop's next click or pause (on the script's thread)
// while its flag is set; shared with that thread, which may outlive a test.
struct StepHold {
    std::atomic<bool> click{false};
    std::atomic<bool> pause{false};
    std::atomic<int> pauses_begun{0};
};

// A model reply that runs one GUI script.
Reply script_reply(const std::string& id, const std::string& script) {
    const Json input = {{"script", script}};
    return Reply::stream({sse("tool_use_start", {{"id", id}, {"name", "screen_errand"}}),
                          sse("tool_use_end", {{"id", id}, {"name", "screen_errand"}, {"input", input}}),
                          sse("final", Json{{"content_list", Json::array({Json{{"type", "tool_use"},
                                                                                {"id", id},
                                                                                {"name", "screen_errand"},
                                                                                {"input", input}}})},
                                            {"usage", Json{{"input_tokens", 1}, {"output_tokens", 1}}}})});
}

// A real pointer click through the X server, which honours the panel's
// input shape (a click-through panel lets it fall to what lies below).
void x_click(QWidget* target) {
    const QPoint at = target->mapToGlobal(target->rect().center());
    QProcess xd;
    xd.start("xdotool", {"mousemove", QString::number(at.x()), QString::number(at.y()), "click", "1"});
    ASSERT_TRUE(xd.waitForFinished(10000));
    ASSERT_EQ(xd.exitCode(), 0) << xd.readAllStandardError().toStdString();
}

// The window as the program opens it, with a scripted desktop under the GUI
// scripts.
struct ScriptedDesktopWindow : test::ProgramWindow {
    void TearDown() override {
        test::ProgramWindow::TearDown();
        tools::set_errand_desk(nullptr);
    }
    ChatWidget* chat() const { return window->chat(); }
    bool sending() const { return chat()->state(chat()->current_id()).is_sending; }
};

}  // namespace

// A GUI script stopped in the middle of a step releases the desktop at once,
// whether the chat's stop button or the checklist panel's pause stopped it:
// the conversation leaves desktop-control mode, the strip fades out, the
// window closes again and the panel takes clicks. Stopped from the panel,
// the panel stays with its continue button, and one real click continues.
TEST_F(ScriptedDesktopWindow, StoppingAGuiScriptReleasesTheDesktop) {
    auto desk = std::make_shared<test::ScriptedDesk>();
    auto hold = std::make_shared<StepHold>();
    desk->on_call = [hold](const std::string& call) {
        const bool pause = call.rfind("sleep(", 0) == 0;
        if (pause) ++hold->pauses_begun;
        std::atomic<bool>* flag = call.rfind("click(", 0) == 0 ? &hold->click : pause ? &hold->pause : nullptr;
        QElapsedTimer t;
        t.start();
        while (flag && flag->load() && t.elapsed() < 30000) QThread::msleep(5);
    };
    tools::set_errand_desk(desk);
    hold->click = true;
    fake.on("POST", kStreamPath,
            {script_reply("s1", "click(left, 100, 200)"), script_reply("s2", "wait()\nclick(left, 100, 200)"),
             Reply::stream({sse("text_delta", "All done."), sse("final", final_text("All done."))})});
    open_signed_in();
    auto conv = chat()->current_conversation();
    TodoOverlay* panel = window->todo_overlay();
    DeskControlOverlay* strip = window->desk_control_overlay();
    ASSERT_NE(panel, nullptr);
    ASSERT_NE(strip, nullptr);
    auto released = [&] {
        EXPECT_TRUE(chat()->dc_active_convs().isEmpty());
        EXPECT_FALSE(panel->passthrough());
        ASSERT_NE(panel->windowHandle(), nullptr);
        EXPECT_FALSE(panel->windowHandle()->flags() & Qt::WindowTransparentForInput);
        EXPECT_TRUE(wait_until([&] { return !window->close_guarded(); }, 5000));
        EXPECT_TRUE(wait_until([&] { return !strip->isVisible(); }, 5000));
        EXPECT_EQ(chat()->input()->button_mode(), "continue");
    };

    // Stopped from the chat during the click: the panel was click-through.
    QWidget* edit = chat()->input()->line_edit;
    edit->setFocus();
    QTest::keyClicks(edit, "click the button");
    QTest::keyClick(edit, Qt::Key_Return);
    ASSERT_TRUE(wait_until([&] { return panel->passthrough() && window->close_guarded() && strip->isVisible(); }, 8000))
        << panel->passthrough() << window->close_guarded() << strip->isVisible() << sending() << conv->messages.dump();
    QTest::mouseClick(chat()->input()->send_btn, Qt::LeftButton);
    EXPECT_FALSE(sending());
    released();
    EXPECT_FALSE(panel->isVisible());
    // The stopped script's thread ends at its next pause (the desktop's
    // calls are noted by one script at a time).
    hold->click = false;
    ASSERT_TRUE(wait_until([&] { return hold->pauses_begun == 1; }, 10000));
    // Closing is no longer refused.
    window->close();
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(exits, std::vector<int>{0});
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));

    // Continued, then paused from the panel during the script's wait.
    hold->pause = true;
    QTest::keyClick(chat()->input()->line_edit, Qt::Key_Return);
    ASSERT_TRUE(wait_until([&] { return window->close_guarded() && panel->isVisible() && strip->isVisible(); }));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(panel));
    x_click(panel->pause_button());
    ASSERT_TRUE(wait_until([&] { return !sending(); }, 10000));
    released();
    EXPECT_TRUE(panel->isVisible());
    EXPECT_TRUE(panel->paused());
    EXPECT_EQ(panel->pause_button()->color(), QColor("#00b894"));  // the continue button
    hold->pause = false;

    // The panel's continue takes the first real click.
    x_click(panel->pause_button());
    ASSERT_TRUE(wait_until([&] { return !sending() && conv->messages.back() == Json{{"role", "assistant"}, {"content", "All done."}}; }, 15000))
        << conv->messages.dump(1);
    EXPECT_EQ(fake.count(kStreamPath), 3u);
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
