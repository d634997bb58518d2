// Turns that run while the saved sign-in's account lookup finishes beside
// the window: the program starts as it does, with a saved session whose
// lookup the loopback back end holds back; a typed message and an outside
// task wait for the gateway meanwhile. Whether the lookup fails (the
// identity falls back to the token's subject, a repair that renames the
// account folder) or answers the saved id, each turn ends the way it ends
// by itself: the task as "failed" with the gateway's error, the error
// notice in the view the user sees, the conversation file holding what a
// failed turn writes. A task's screenshot shows the notice its turn ended
// with.

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>
#include <QScreen>
#include <QTest>

#include <atomic>
#include <cmath>
#include <filesystem>

#include "app/account/auth.h"
#include "app/account/auth_internal.h"
#include "app/chat/mcp_task_run.h"
#include "app/data/paths.h"
#include "app/data/storage.h"
#include "app/i18n/i18n.h"
#include "app/mcp/bridge.h"
#include "app/platform/credential_store.h"
#include "support/event_wait.h"
#include "support/gateway_fixture.h"
#include "support/program_window.h"
#include "ui/chat/chat_widget.h"
#include "ui/chat/chat_widget_input.h"
#include "ui/chat/message_widget.h"
#include "ui/main_window.h"
#include "ui/sidebar/sidebar.h"
#include "unit/account/auth_test_util.h"

namespace zephra::ui {
namespace {

using test::Gate;
using test::Reply;
using test::sse;
using test::wait_until;
namespace fs = std::filesystem;

// A reply whose body waits for `gate`.
Reply gated_reply(Reply r, Gate* gate) {
    r.chunks = {r.body};
    r.gates = {gate};
    return r;
}

// A gateway stream that opens, waits for `gate` and is then cut: the model
// call stays in flight until the test lets it fail (its retries fail at
// once).
Reply stream_cut_after(Gate* gate) {
    Reply r = Reply::stream({": waiting\n\n"});
    r.gates = {gate};
    r.drop = true;
    return r;
}

// The error notices among the rows on show, by their text.
QStringList error_notices(ChatWidget* chat) {
    QStringList out;
    for (QWidget* row : chat->message_rows())
        if (auto* n = qobject_cast<SystemMessage*>(row))
            if (n->objectName() == QLatin1String("system_message_error") && n->isVisible())
                out << n->label()->copy_text();
    return out;
}

Json poll_until_done(const std::string& id) {
    Json result = mcp::bridge().poll(id);
    for (int i = 0; i < 600 && result["status"] == "running"; ++i) {
        QTest::qWait(50);
        result = mcp::bridge().poll(id);
    }
    return result;
}

struct RestoreBesideTurns : test::ProgramWindow {
    Gate lookup_gate;
    Gate model_gate;
    std::atomic<bool> looked_up{false};

    void SetUp() override {
        ProgramWindow::SetUp();
        // The turns and the lookup retry on several threads at once, and
        // without waiting.
        net_hooks().sleep = [](int) {};
        auth::set_credential_store_for_tests(
            platform::make_file_credential_store(paths::ROOT() / "test-credentials.json"));
        // The account lookup is the program's own (a back-end request to the
        // fake); the test learns when it has answered.
        auto lookup = auth::auth_hooks().backend_user;
        auth::auth_hooks().backend_user = [this, lookup] {
            struct Mark {
                std::atomic<bool>& done;
                ~Mark() { done = true; }
            } mark{looked_up};
            return lookup();
        };
        mcp_screenshot_source() = mcp_screen_png;
    }
    void TearDown() override {
        lookup_gate.open();
        model_gate.open();
        if (window) {
            EXPECT_TRUE(wait_until([&] { return !window->session_restore_pending(); }, 15000));
        }
        ProgramWindow::TearDown();
        // The gates live in this fixture: the server's handlers end first.
        fake.stop();
        auth::reset_for_tests();
        auth::set_credential_store_for_tests(nullptr);
        auth::reset_auth_hooks();
        paths::clear_current_user();
    }

    // The sign-in an earlier run left: back-end id "B", a token whose
    // subject is "S", and one stored conversation (no other account folder).
    void save_session() {
        fs::remove_all(paths::ROOT() / "datas");
        const long long now = auth::auth_hooks().now();
        const std::string token = test::make_jwt({{"sub", "S"}, {"exp", now + 3600}, {"preferred_username", "Ann"}});
        auth::_activate_and_save("Ann", "B", token, "rt");
        {
            ConversationStore seed;
            auto c = std::make_shared<Conversation>(std::nullopt, "Saved chat");
            c->messages = Json::array({Json{{"role", "user"}, {"content", "About the trip"}},
                                       Json{{"role", "assistant"}, {"content", "Notes on the trip."}}});
            seed.conversations.push_back(c);
            seed.save();
        }
        auth::reset_for_tests();
        paths::clear_current_user();
    }

    void type_and_enter(const QString& text) {
        QWidget* edit = window->chat()->input()->line_edit;
        edit->setFocus();
        QTest::keyClicks(edit, text);
        QTest::keyClick(edit, Qt::Key_Return);
    }

    // Starts from the saved session with the lookup held back, sends a typed
    // message and an outside task whose model calls wait, lets the lookup
    // answer `lookup`, then lets the model calls fail. `user_id`: the
    // account afterwards.
    void turns_across_the_restore(Reply lookup, const std::string& user_id) {
        const fs::path datas = paths::ROOT() / "datas";
        save_session();
        fake.on("GET", "/api/v1/user", {gated_reply(std::move(lookup), &lookup_gate)});
        fake.on("POST", kStreamPath, {stream_cut_after(&model_gate)});
        open_window_restoring();
        ASSERT_TRUE(wait_until([&] { return window->chat() && window->chat()->current_conversation(); }));
        EXPECT_TRUE(window->session_restore_pending());
        ChatWidget* chat = window->chat();
        ConversationStore* store = window->store();
        const QString typed_conv = chat->current_id();
        EXPECT_EQ(chat->current_conversation()->title, "Saved chat");

        // Both turns wait for the gateway while the lookup answers.
        type_and_enter(QStringLiteral("Plan the trip"));
        const std::string task = mcp::bridge().start("Open the calculator", "");
        ASSERT_TRUE(wait_until([&] { return fake.count(kStreamPath) >= 2; }, 15000));
        lookup_gate.open();
        ASSERT_TRUE(wait_until([&] { return looked_up.load(); }, 15000));
        QTest::qWait(300);  // the result reaches the window
        EXPECT_EQ(mcp::bridge().poll(task)["status"], "running");

        model_gate.open();
        const Json result = poll_until_done(task);
        ASSERT_EQ(result["status"], "failed") << result.dump();
        ASSERT_TRUE(result["error"].is_string());
        const QString error = QString::fromStdString(result["error"].get<std::string>());
        EXPECT_FALSE(error.isEmpty());
        ASSERT_TRUE(wait_until([&] { return !window->session_restore_pending(); }, 15000));
        EXPECT_EQ(paths::current_user_id(), user_id);

        // The view the user looks at is the one the turns ran in, and it
        // shows the task's error.
        ASSERT_EQ(window->chat(), chat);
        EXPECT_EQ(window->store(), store);
        ASSERT_TRUE(chat->current_conversation());
        const QString task_conv = chat->current_id();
        EXPECT_EQ(chat->current_conversation()->title, "MCP: Open the calculator");
        const QStringList expected{qtr("chat.error", {{"err", error}})};
        EXPECT_TRUE(wait_until([&] { return error_notices(chat) == expected; }))
            << error_notices(chat).join(QStringLiteral(" | ")).toStdString();
        // The typed message's turn failed the same way: its notice shows once
        // its conversation is on show again, and it is no stopped turn.
        EXPECT_FALSE(chat->state(typed_conv).was_cancelled);
        window->sidebar()->select_conversation(typed_conv);
        ASSERT_TRUE(wait_until([&] { return chat->current_id() == typed_conv; }));
        QStringList typed_notices;
        EXPECT_TRUE(wait_until([&] { return (typed_notices = error_notices(chat)).size() == 1; }))
            << typed_notices.join(QStringLiteral(" | ")).toStdString();
        ASSERT_EQ(typed_notices.size(), 1);
        EXPECT_TRUE(typed_notices[0].startsWith(qtr("chat.error", {{"err", QString()}})))
            << typed_notices[0].toStdString();

        // A failed turn writes its user record and nothing else, into the
        // account's conversation file, wherever the account's folder is now.
        EXPECT_EQ(store->file_path, current_conv_file());
        EXPECT_EQ(store->file_path.parent_path(), datas / user_id);
        if (user_id != "B") {
            EXPECT_FALSE(fs::exists(datas / "B"));
        }
        const ConversationStore reread;
        const auto typed = reread.get_conversation(typed_conv.toStdString());
        ASSERT_TRUE(typed);
        EXPECT_EQ(typed->messages, Json::array({Json{{"role", "user"}, {"content", "About the trip"}},
                                                Json{{"role", "assistant"}, {"content", "Notes on the trip."}},
                                                Json{{"role", "user"}, {"content", "Plan the trip"}}}));
        const auto tasked = reread.get_conversation(task_conv.toStdString());
        ASSERT_TRUE(tasked);
        EXPECT_EQ(tasked->messages, Json::array({Json{{"role", "user"}, {"content", "Open the calculator"}}}));
    }
};

// The lookup fails after its retries: the identity falls back to the
// token's subject, which repairs the session (the account folder "B"
// becomes "S") only once both turns have ended by themselves.
TEST_F(RestoreBesideTurns, AFailedLookupNeverStopsARunningTurn) {
    turns_across_the_restore(Reply::with_status(500, "down"), "S");
}

TEST_F(RestoreBesideTurns, ALookupAnsweringTheSavedIdChangesNothing) {
    turns_across_the_restore(Reply::envelope({{"id", "B"}, {"username", "Ann"}}), "B");
}

// A repair waiting for a running task gives way to what the user or the
// session did meanwhile. Returns the task's id.
struct WaitingRepair : RestoreBesideTurns {
    std::string hold_a_repair_behind_a_task() {
        save_session();
        fake.on("GET", "/api/v1/user", {gated_reply(Reply::with_status(500, "down"), &lookup_gate)});
        fake.on("POST", kStreamPath, {stream_cut_after(&model_gate)});
        open_window_restoring();
        EXPECT_TRUE(wait_until([&] { return window->chat() && window->chat()->current_conversation(); }));
        const std::string task = mcp::bridge().start("Open the calculator", "");
        EXPECT_TRUE(wait_until([&] { return fake.count(kStreamPath) >= 1; }, 15000));
        lookup_gate.open();
        EXPECT_TRUE(wait_until([&] { return looked_up.load(); }, 15000));
        QTest::qWait(300);
        EXPECT_TRUE(window->session_restore_pending());
        return task;
    }
    fs::path datas() const { return paths::ROOT() / "datas"; }
};

// Logout stops the running turns as it always does, and the repair is
// dropped with the session.
TEST_F(WaitingRepair, LogoutStopsTheTurnsAndDropsTheRepair) {
    const std::string task = hold_a_repair_behind_a_task();
    window->_on_logout();
    EXPECT_FALSE(window->session_restore_pending());
    model_gate.open();
    const Json result = poll_until_done(task);
    EXPECT_EQ(result["status"], "partial");
    EXPECT_EQ(result["error"], "Task was cancelled");
    ASSERT_NE(window->login_page(), nullptr);
    EXPECT_FALSE(auth::is_logged_in());
    EXPECT_FALSE(fs::exists(paths::SESSION_FILE()));
    EXPECT_TRUE(fs::exists(datas() / "B"));
    EXPECT_FALSE(fs::exists(datas() / "S"));
}

// A token refresh while the repair waits has settled the identity anew: the
// older result would undo that, and is dropped once the turns have ended.
TEST_F(WaitingRepair, ARefreshMeanwhileWinsOverTheWaitingRepair) {
    const std::string task = hold_a_repair_behind_a_task();
    const long long now = auth::auth_hooks().now();
    auth::_commit_access_token(test::make_jwt({{"sub", "S"}, {"exp", now + 7200}}));
    model_gate.open();
    EXPECT_EQ(poll_until_done(task)["status"], "failed");
    ASSERT_TRUE(wait_until([&] { return !window->session_restore_pending(); }, 15000));
    EXPECT_EQ(paths::current_user_id(), "B");
    EXPECT_TRUE(fs::exists(datas() / "B"));
    EXPECT_FALSE(fs::exists(datas() / "S"));
    EXPECT_EQ(window->store()->file_path, datas() / "B" / "conversations.data");
}

// The screenshot of a task is taken once the window shows how the turn
// ended: the notice's own pixels are where the notice is on screen, in the
// record's picture (the whole screen scaled to 1280 x 720).
struct TaskScreenshot : test::ProgramWindow {
    test::Gate stream_gate;
    void SetUp() override {
        ProgramWindow::SetUp();
        net_hooks().sleep = [](int) {};
        mcp_screenshot_source() = mcp_screen_png;
    }
    void TearDown() override {
        stream_gate.open();
        ProgramWindow::TearDown();
        fake.stop();  // its handlers wait on the gate
    }
};

TEST_F(TaskScreenshot, ShowsTheNoticeTheTurnEndedWith) {
    struct Case {
        const char* name;
        bool stop;                // the user stops the turn from the chat
        const char* status;
        const char* notice;       // its object name
        QColor background, text;  // of the notice, as the style sheet gives them
    };
    const Case cases[] = {
        {"failed", false, "failed", "system_message_error", QColor("#fff0f0"), QColor("#cc4444")},
        {"stopped", true, "partial", "system_message", QColor("#f5f5f7"), QColor("#8e8ea0")},
    };
    // The gateway fails every call, or (for a turn to stop) holds it open.
    std::atomic<bool> hold{false};
    fake.on("POST", kStreamPath, [&](const test::Recorded&) {
        if (!hold) return Reply::with_status(500, "gateway down");
        Reply held = Reply::stream({sse("text_delta", "")});
        held.gates = {&stream_gate};
        held.hold_open = true;
        return held;
    });
    open_signed_in({"Trip plans"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        hold = c.stop;
        const size_t calls = fake.count(kStreamPath);
        const std::string task = mcp::bridge().start("Open the calculator", "");
        if (c.stop) {
            ASSERT_TRUE(wait_until([&] { return fake.count(kStreamPath) > calls; }, 15000));
            ASSERT_TRUE(wait_until([&] { return window->chat()->input()->button_mode() == "stop"; }));
            QTest::mouseClick(window->chat()->input()->send_btn, Qt::LeftButton);
        }
        const Json result = poll_until_done(task);
        ASSERT_EQ(result["status"], c.status) << result.dump();
        ASSERT_EQ(result["screenshots"].size(), 1u);
        const QByteArray png = QByteArray::fromBase64(
            QByteArray::fromStdString(result["screenshots"][0]["data"].get<std::string>()));
        const QImage shot = QImage::fromData(png, "PNG").convertToFormat(QImage::Format_RGB32);
        ASSERT_EQ(shot.size(), QSize(1280, 720));
        if (const QByteArray keep = qgetenv("ZEPHRA_KEEP_SHOT"); !keep.isEmpty())
            shot.save(QString::fromUtf8(keep) + QString::fromUtf8(c.name) + QStringLiteral(".png"));

        // Where the notice is now, once it is on show.
        SystemMessage* notice = nullptr;
        ASSERT_TRUE(wait_until([&] {
            for (QWidget* row : window->chat()->message_rows())
                if (auto* n = qobject_cast<SystemMessage*>(row);
                    n && n->objectName() == QLatin1String(c.notice) && n->isVisible())
                    notice = n;
            return notice != nullptr;
        }));
        const QRect screen = QGuiApplication::primaryScreen()->geometry();
        const double sx = 1280.0 / screen.width(), sy = 720.0 / screen.height();
        auto to_shot = [&](QWidget* w, const QRect& r) {
            const QRect g(w->mapToGlobal(r.topLeft()) - screen.topLeft(), r.size());
            return QRect(QPoint(int(std::ceil(g.left() * sx)), int(std::ceil(g.top() * sy))),
                         QPoint(int(std::floor(g.right() * sx)), int(std::floor(g.bottom() * sy))));
        };
        auto distance = [](const QColor& a, const QColor& b) {
            return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue());
        };
        // Its left margin (no text there, inside its border) is the notice's
        // own background; its label holds pixels of its text (nearer the
        // text's colour than the background's, small text being blended).
        const QRect margin = to_shot(notice, QRect(10, 6, 40, notice->height() - 12));
        const QRect label = to_shot(notice->label(), notice->label()->rect());
        ASSERT_FALSE(margin.isEmpty());
        int plain = 0, total = 0, ink = 0;
        for (int y = margin.top(); y <= margin.bottom(); ++y)
            for (int x = margin.left(); x <= margin.right(); ++x, ++total)
                if (distance(shot.pixelColor(x, y), c.background) <= 6) ++plain;
        for (int y = label.top(); y <= label.bottom(); ++y)
            for (int x = label.left(); x <= label.right(); ++x)
                if (const QColor p = shot.pixelColor(x, y); distance(p, c.text) < distance(p, c.background)) ++ink;
        EXPECT_GE(plain, total * 9 / 10) << plain << " of " << total;
        EXPECT_GT(ink, 10);
    }
}

}  // namespace
}  // namespace zephra::ui
