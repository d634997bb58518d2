// Signing in through the window against the real identity provider (npm
// oidc-provider on loopback) with the scripted browser: the sign-in page's
// button leads to the chat view with the user's name in the header; logout
// returns to the sign-in page.

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QThread>

#include "app/account/auth.h"
#include "app/data/storage.h"
#include "app/net/net_toolbox.h"
#include "app/platform/posix/posix_impl.h"
#include "support/browser_stub.h"
#include "support/oidc_peer.h"
#include "support/temp_home.h"
#include "ui/chat/chat_widget.h"
#include "ui/main_window.h"
#include "ui/pages/login_page.h"
#include "ui/sidebar/sidebar.h"
#include "ui/ui_services.h"
#include "support/event_wait.h"
#include "unit/account/auth_test_util.h"

namespace zephra::ui {
namespace {

using test::wait_until;

long long real_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

struct SignInWindow : ::testing::Test {
    std::unique_ptr<test::AuthEnv> env;
    test::OidcPeer peer;
    std::string node;
    test::TempDir scratch{"oidc-window"};
    std::vector<int> exits;

    void SetUp() override {
        node = platform::posix_detail::find_on_path("node");
        if (!test::oidc_peer_available(node))
            GTEST_SKIP() << "node or the npm test peers are missing (scripts/install-peers.sh)";
        env = std::make_unique<test::AuthEnv>();
        // The real browser opener (the stub on PATH runs the scripted browser).
        auth::reset_auth_hooks();
        auto& h = auth::auth_hooks();
        h.now = [] { return real_now(); };
        h.backend_user = []() -> auth::BackendUser { throw std::runtime_error("no back end here"); };
        h.start_mcp_server = [] {};
        h.stop_mcp_server = [] {};
        auth::ProviderSettings settings;
        settings.redirect_port = test::free_loopback_port();
        ASSERT_TRUE(peer.start(node, "http://127.0.0.1:" + std::to_string(settings.redirect_port) + "/callback"));
        settings.issuer = peer.issuer();
        settings.client_id = test::kOidcClientId;
        settings.scopes = "openid profile email offline_access";
        settings.resource = test::kOidcResource;
        auth::set_provider_settings_for_tests(settings);
        auth::set_login_timeout_for_tests(60);
        ::setenv("SCRIPTED_LOG", (scratch.path() / "browser.log").c_str(), 1);
        // The header's profile call finds no back end (the test build's API
        // address is a closed port) and falls back to the session.
        reset_net_hooks();
        net_hooks().sleep = [](int) {};
        process_exit() = [this](int code) { exits.push_back(code); };
    }
    void TearDown() override {
        reset_net_hooks();
        ::unsetenv("SCRIPTED_LOG");
        env.reset();
    }
};

TEST_F(SignInWindow, SignInLandsOnTheChatWithTheUsersName) {
    test::BrowserStub browser(test::BrowserStub::Mode::Run, test::scripted_browser_command(node));
    MainWindow w;
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    LoginPage* page = w.login_page();
    ASSERT_NE(page, nullptr);
    ASSERT_TRUE(page->login_btn->isEnabled()) << page->error_lbl->text().toStdString();
    QTest::mouseClick(page->login_btn, Qt::LeftButton);
    ASSERT_TRUE(wait_until([&] { return w.chat() && w.chat()->current_conversation(); }, 60000))
        << test::read_file(scratch.path() / "browser.log");
    EXPECT_EQ(w.login_page(), nullptr);
    EXPECT_TRUE(auth::is_logged_in());
    EXPECT_EQ(peer.grants("authorization_code"), 1);
    // The header shows who signed in, and the chat is ready for a first message.
    ASSERT_TRUE(wait_until([&] { return w.sidebar()->header->name_lbl->text() == "alice"; }, 10000))
        << w.sidebar()->header->name_lbl->text().toStdString();
    EXPECT_TRUE(w.chat()->empty_title()->isVisible());
    EXPECT_TRUE(w.chat()->current_conversation()->messages.empty());

    w._on_logout();
    ASSERT_NE(w.login_page(), nullptr);
    EXPECT_FALSE(auth::is_logged_in());
}

}  // namespace
}  // namespace zephra::ui
