// The saved sign-in restored at start-up while the window is already up:
// the refresh and the account lookup run on a thread of their own against
// a loopback identity provider and back end, so the window shows at once
// (chat view with a usable token, busy sign-in page while a refresh is
// needed) and changes page when the network answers; a repaired identity
// keeps the view when its conversations moved along, else gets a view of
// its own; a logout meanwhile wins over a late result.

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QLabel>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTest>
#include <QThread>

#include "app/account/auth.h"
#include "app/data/paths.h"
#include "app/i18n/i18n.h"
#include "app/data/storage.h"
#include "app/net/net_toolbox.h"
#include "net/account/idp_fixture.h"
#include "support/event_wait.h"
#include "support/temp_home.h"
#include "ui/chat/chat_widget.h"
#include "ui/main_window.h"
#include "ui/pages/login_page.h"
#include "ui/sidebar/sidebar.h"
#include "ui/ui_services.h"

#include <filesystem>

namespace zephra::ui {
namespace {

using test::Gate;
using test::Reply;
using test::wait_until;

// A reply whose body waits for `gate`: the request stays in flight until
// the test opens it.
Reply held(Reply r, Gate* gate) {
    r.chunks = {r.body};
    r.gates = {gate};
    return r;
}

struct RestoreWindow : test::IdpFixture {
    test::FakeBackend backend;
    std::unique_ptr<MainWindow> w;
    std::vector<int> exits;

    void SetUp() override {
        IdpFixture::SetUp();
        // The account lookup goes through the real request engine to the
        // loopback back end.
        const auth::AuthHooks kept = auth::auth_hooks();
        auth::reset_auth_hooks();
        const auto lookup = auth::auth_hooks().backend_user;
        auth::auth_hooks() = kept;
        auth::auth_hooks().backend_user = lookup;
        reset_net_hooks();
        net_hooks().api_base = [this] { return backend.url(); };
        account_profile_source() = [] { return AccountProfile{"tester", "", "u-1"}; };
        process_exit() = [this](int code) { exits.push_back(code); };
    }
    void TearDown() override {
        if (w) {
            EXPECT_TRUE(wait_until([&] { return !w->session_restore_pending(); }));
            if (w->chat()) w->chat()->shutdown_workers();
        }
        w.reset();
        reset_net_hooks();
    }

    // What the program's start does: the local half of the restore before
    // the window, the network half behind it.
    void start_window() {
        auth::SessionRestore restore = auth::begin_session_restore();
        auth::activate_saved_session(restore);
        w = std::make_unique<MainWindow>();
        w->restore_session(std::move(restore));
        w->show();
    }
    bool restored() {
        return wait_until([&] { return !w->session_restore_pending(); });
    }
    static void seed_conversation(const std::string& name, const std::string& id, const std::string& title) {
        paths::set_current_user(name, id);
        ConversationStore store;
        auto c = std::make_shared<Conversation>(std::nullopt, title);
        c->messages = Json::array({Json{{"role", "user"}, {"content", "hello"}}});
        store.conversations.push_back(c);
        store.save();
        paths::clear_current_user();
    }
    static std::string first_title(const ConversationStore* store) {
        return store && !store->conversations.empty() ? store->conversations.front()->title : "";
    }
};

// A usable token: the chat view of the saved user is there before the
// account lookup has answered, whether the back end is slow or offline
// (the request engine waiting between its retries).
TEST_F(RestoreWindow, UsableTokenShowsTheChatBeforeTheLookupAnswers) {
    struct Case {
        const char* name;
        bool offline;
    };
    for (const Case c : {Case{"offline back end", true}, Case{"slow back end", false}}) {
        SCOPED_TRACE(c.name);
        save_session("Ann", "S", jwt("S", 3600, "Ann"), "rt");
        seed_conversation("Ann", "S", "Saved chat");
        const int starts = env.mcp_starts.load();
        Gate gate;
        if (c.offline) {
            net_hooks().api_base = [closed = "http://127.0.0.1:" + std::to_string(test::free_loopback_port())] {
                return closed;
            };
            net_hooks().sleep = [&gate](int) { gate.wait(std::chrono::seconds(30)); };
        } else {
            backend.on("GET", "/api/v1/user", {held(Reply::envelope({{"id", "S"}, {"username", "Ann"}}), &gate)});
            backend.start();
        }
        start_window();
        EXPECT_TRUE(w->session_restore_pending());
        EXPECT_EQ(w->login_page(), nullptr);
        ASSERT_NE(w->chat(), nullptr);
        EXPECT_EQ(first_title(w->store()), "Saved chat");
        EXPECT_EQ(paths::current_user_id(), "S");
        EXPECT_EQ(env.mcp_starts.load(), starts + 1);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
        ConversationStore* shown = w->store();

        gate.open();
        ASSERT_TRUE(restored());
        EXPECT_EQ(w->store(), shown);  // the same view: nothing to repair
        EXPECT_EQ(paths::current_user_id(), "S");
        EXPECT_EQ(paths::current_username(), "Ann");
        EXPECT_EQ(token_requests().size(), 0u);
        if (!c.offline) {
            ASSERT_EQ(backend.count("/api/v1/user"), 1u);
            for (const auto& r : backend.requests()) {
                if (r.path == "/api/v1/user") {
                    EXPECT_EQ(r.header("authorization"), "Bearer " + jwt("S", 3600, "Ann"));
                }
            }
        }
        w->chat()->shutdown_workers();
        w.reset();
        reset_net_hooks();
        net_hooks().api_base = [this] { return backend.url(); };
    }
}

// The back end knows the saved user under another id: the session file is
// patched and the account folder renamed. The view on show stays when its
// conversations moved with the folder (its store reads and writes them at
// their new place, its header shows the repaired name); when the repaired
// id has a folder of its own already, nothing is renamed and the view shows
// that folder's conversations, built as after a sign-in.
TEST_F(RestoreWindow, RepairedIdentityKeepsTheViewWhenItsConversationsMovedAlong) {
    struct Case {
        const char* name;
        bool target_exists;
    };
    backend.start();
    for (const Case c : {Case{"the folder moves", false}, Case{"the repaired id has a folder", true}}) {
        SCOPED_TRACE(c.name);
        const std::filesystem::path datas = paths::ROOT() / "datas";
        std::filesystem::remove_all(datas);
        save_session("user", "user", jwt("S"), "rt");
        seed_conversation("user", "user", "Before the repair");
        if (c.target_exists) seed_conversation("bee", "B", "Already under B");
        Gate gate;
        backend.on("GET", "/api/v1/user", {held(Reply::envelope({{"id", "B"}, {"username", "bee"}}), &gate)});
        // The header shows the session's identity, as when the back end
        // has no record for it.
        account_profile_source() = [] { return AccountProfile{paths::current_username().value_or(""), "", ""}; };
        start_window();
        ASSERT_NE(w->chat(), nullptr);
        EXPECT_EQ(paths::current_user_id(), "user");
        ConversationStore* before = w->store();
        QWidget* old_view = w->page();

        gate.open();
        ASSERT_TRUE(restored());
        EXPECT_EQ(paths::current_user_id(), "B");
        EXPECT_EQ(paths::current_username(), "bee");
        EXPECT_EQ(Json::parse(test::read_file(paths::SESSION_FILE())), Json({{"username", "bee"}, {"user_id", "B"}}));
        EXPECT_TRUE(logged("[auth] repaired session identity ('user' -> 'B')"));
        ASSERT_NE(w->chat(), nullptr);
        ASSERT_TRUE(wait_until([&] { return w->chat()->current_conversation() != nullptr; }));
        EXPECT_EQ(w->store()->file_path, datas / "B" / "conversations.data");
        EXPECT_EQ(std::filesystem::exists(datas / "user"), c.target_exists);
        if (c.target_exists) {
            EXPECT_NE(w->store(), before);
            EXPECT_NE(w->page(), old_view);
            EXPECT_FALSE(old_view->isVisible());
            EXPECT_EQ(first_title(w->store()), "Already under B");
        } else {
            EXPECT_EQ(w->store(), before);
            EXPECT_EQ(w->page(), old_view);
            EXPECT_EQ(first_title(w->store()), "Before the repair");
            // A change now is saved at the new place.
            w->store()->update_title(w->store()->conversations.front()->id, "After the repair");
            ConversationStore reread;
            EXPECT_EQ(first_title(&reread), "After the repair");
            EXPECT_FALSE(std::filesystem::exists(datas / "user"));
        }
        EXPECT_TRUE(wait_until([&] { return w->sidebar()->header->name_lbl->text() == QLatin1String("bee"); }))
            << w->sidebar()->header->name_lbl->text().toStdString();
        w->chat()->shutdown_workers();
        w.reset();
        auth::reset_for_tests();
        auth::set_provider_settings_for_tests(settings);
    }
}

// An expired token: the sign-in page in its busy look until the refresh
// answers, then the chat view, or the idle sign-in page when the refresh
// fails. A window closed to the tray meanwhile stays hidden.
TEST_F(RestoreWindow, RefreshFirstShowsTheBusySignInPageUntilItAnswers) {
    struct Case {
        const char* name;
        Reply reply;
        bool signed_in;
        size_t token_requests;
    };
    const std::vector<Case> cases = {
        {"refresh succeeds", token_reply(jwt("S", 3600, "Ann"), "rt2"), true, 1},
        {"refresh rejected", Reply::json(400, {{"error", "invalid_grant"}}), false, 2},
    };
    backend.on("GET", "/api/v1/user", {Reply::envelope({{"id", "S"}, {"username", "Ann"}})});
    backend.start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        save_session("Ann", "S", jwt("S", -10, "Ann"), "rt");
        const size_t sent_before = token_requests().size();
        Gate gate;
        idp.on("POST", "/oidc/token", {held(c.reply, &gate)});
        start_window();
        LoginPage* page = w->login_page();
        ASSERT_NE(page, nullptr);
        EXPECT_TRUE(page->busy());
        EXPECT_FALSE(page->login_btn->isEnabled());
        EXPECT_EQ(page->login_btn->text(), qtr("auth.working"));
        EXPECT_TRUE(page->waiting_lbl->isVisibleTo(w.get()));
        EXPECT_FALSE(auth::is_logged_in());
        ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
        QSystemTrayIcon tray;
        w->set_tray(&tray);
        w->close();  // to the tray
        EXPECT_FALSE(w->isVisible());

        gate.open();
        ASSERT_TRUE(restored());
        EXPECT_FALSE(w->isVisible());
        EXPECT_EQ(token_requests().size() - sent_before, c.token_requests);
        EXPECT_EQ(auth::is_logged_in(), c.signed_in);
        if (c.signed_in) {
            EXPECT_EQ(w->login_page(), nullptr);
            ASSERT_NE(w->chat(), nullptr);
            EXPECT_EQ(paths::current_user_id(), "S");
            EXPECT_EQ(auth::get_access_token(), jwt("S", 3600, "Ann"));
            EXPECT_TRUE(logged("[auth] session access token expired, refreshing on load"));
            w->chat()->shutdown_workers();
        } else {
            ASSERT_NE(w->login_page(), nullptr);
            EXPECT_FALSE(w->login_page()->busy());
            EXPECT_TRUE(w->login_page()->login_btn->isEnabled());
            EXPECT_EQ(w->login_page()->login_btn->text(), qtr("auth.login_with_browser"));
            EXPECT_TRUE(logged(
                "[auth] session unusable (no JWT access_token; refresh_token=yes) — need browser re-login"));
            EXPECT_TRUE(std::filesystem::exists(paths::SESSION_FILE()));
        }
        w->set_tray(nullptr);
        w.reset();
    }
}

// The user logs out before the lookup answers with another identity: the
// late result changes nothing.
TEST_F(RestoreWindow, LogoutMeanwhileWinsOverALateRestoreResult) {
    save_session("Ann", "S", jwt("S", 3600, "Ann"), "rt");
    Gate gate;
    backend.on("GET", "/api/v1/user", {held(Reply::envelope({{"id", "B-late"}, {"username", "late"}}), &gate)});
    backend.start();
    start_window();
    ASSERT_NE(w->chat(), nullptr);
    w->_on_logout();
    ASSERT_NE(w->login_page(), nullptr);

    gate.open();
    ASSERT_TRUE(restored());
    EXPECT_NE(w->login_page(), nullptr);
    EXPECT_FALSE(w->login_page()->busy());
    EXPECT_FALSE(auth::is_logged_in());
    EXPECT_EQ(auth::get_access_token(), "");
    EXPECT_FALSE(std::filesystem::exists(paths::SESSION_FILE()));
    EXPECT_FALSE(std::filesystem::exists(paths::ROOT() / "datas" / "B-late"));
}

}  // namespace
}  // namespace zephra::ui
