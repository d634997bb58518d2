// The account session against a real OpenID Connect provider (the npm
// package oidc-provider, on loopback under "/oidc") with a scripted browser
// that completes its login and consent pages.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <QUrl>

#include "app/platform/credential_store.h"
#include "app/platform/posix/posix_impl.h"
#include "net/account/idp_fixture.h"
#include "support/oidc_peer.h"

namespace zephra::auth {
namespace {

namespace fs = std::filesystem;
using test::OidcPeer;
using test::Recorded;
using test::Reply;

const std::string kClientId = test::kOidcClientId;
const std::string kResource = test::kOidcResource;

long long real_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

struct OidcSignIn : ::testing::Test {
    test::AuthEnv env;
    test::LogCapture logs;
    OidcPeer peer;
    ProviderSettings settings;
    std::string node;
    test::TempDir scratch{"oidc-peer"};

    void SetUp() override {
        node = platform::posix_detail::find_on_path("node");
        if (!test::oidc_peer_available(node))
            GTEST_SKIP() << "node or the npm test peers are missing (scripts/install-peers.sh)";
        // The platform's own store: the Secret Service when one is reachable,
        // else the owner-only file in the data root.
        set_credential_store_for_tests(nullptr);
        env.now = real_now();
        settings.redirect_port = test::free_loopback_port();
        const std::string redirect = "http://127.0.0.1:" + std::to_string(settings.redirect_port) + "/callback";
        ASSERT_TRUE(peer.start(node, redirect));
        settings.issuer = "http://127.0.0.1:" + std::to_string(peer.port);
        settings.client_id = kClientId;
        settings.scopes = "openid profile email offline_access";
        settings.resource = kResource;
        set_provider_settings_for_tests(settings);
        set_login_timeout_for_tests(60);
        ::setenv("SCRIPTED_LOG", (scratch.path() / "browser.log").c_str(), 1);
    }

    std::string browser_command() const { return test::scripted_browser_command(node); }

    std::optional<Json> stored_tokens() const {
        flush_credential_calls_for_tests();
        auto store = platform::make_platform_credential_store(paths::ROOT());
        auto s = store->read(kCredentialService, _credential_account());
        if (!s) return std::nullopt;
        return Json::parse(*s);
    }
    std::string browser_log() const { return test::read_file(scratch.path() / "browser.log"); }
};

TEST_F(OidcSignIn, SignInRestoreRefreshAndLogout) {
    // Sign-in: the default browser is the scripted one.
    {
        test::BrowserStub browser(test::BrowserStub::Mode::Run, browser_command());
        reset_auth_hooks();
        auth_hooks().backend_user = []() -> BackendUser { throw std::runtime_error("no back end here"); };
        auth_hooks().now = [this] { return env.now; };
        const AuthResult r = login_with_browser();
        ASSERT_EQ(r, AuthResult(true, "alice")) << browser_log();
    }
    const Json file = Json::parse(test::read_file(paths::SESSION_FILE()));
    std::vector<std::string> keys;
    for (const auto& [k, v] : file.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"username", "user_id", "expires_at"}));
    EXPECT_EQ(file["username"], "alice");
    EXPECT_EQ(file["user_id"], "alice");
    EXPECT_NEAR(file["expires_at"].get<double>(), static_cast<double>(env.now + 3600), 120);
    const auto tokens = stored_tokens();
    ASSERT_TRUE(tokens.has_value());
    const std::string access = tokens->value("access_token", "");
    const std::string refresh = tokens->value("refresh_token", "");
    EXPECT_TRUE(_looks_like_jwt(access));
    EXPECT_FALSE(refresh.empty());
    const std::string text = test::read_file(paths::SESSION_FILE());
    EXPECT_EQ(text.find(access), std::string::npos);
    EXPECT_EQ(text.find(refresh), std::string::npos);
    EXPECT_EQ(peer.grants("authorization_code"), 1);

    // Restart: the saved session comes back without a new sign-in.
    reset_for_tests();
    set_provider_settings_for_tests(settings);
    paths::clear_current_user();
    ASSERT_TRUE(load_session());
    EXPECT_EQ(paths::current_user_id(), "alice");
    EXPECT_EQ(get_access_token(), access);
    EXPECT_EQ(peer.grants("refresh_token"), 0);

    // The back end rejects the token (it has expired by its clock): five
    // requests get 401 together and share one refresh.
    std::mutex m;
    std::condition_variable cv;
    int rejected = 0;
    // After what its handler touches, so it stops (its threads joined)
    // before they go.
    test::FakeBackend backend;
    backend.on("GET", "/api/v1/thing", [&](const Recorded& rec) {
        if (rec.header("authorization") != "Bearer " + access) return Reply::envelope({{"ok", true}});
        std::unique_lock lock(m);
        ++rejected;
        cv.notify_all();
        cv.wait_for(lock, std::chrono::seconds(20), [&] { return rejected >= 5; });
        return Reply::json(401, {{"code", 401}, {"message", "token expired"}});
    });
    backend.start();
    reset_net_hooks();
    net_hooks().sleep = [](int) {};
    auto five_requests = [&] {
        std::vector<std::future<Json>> calls;
        for (int i = 0; i < 5; ++i)
            calls.push_back(std::async(std::launch::async, [&] {
                RequestOptions o;
                o.base_url = backend.url();
                return net_toolbox().get("/api/v1/thing", o);
            }));
        for (auto& c : calls) EXPECT_EQ(c.get(), Json({{"ok", true}}));
    };
    five_requests();
    EXPECT_EQ(peer.grants("refresh_token"), 1);
    const std::string after_401 = get_access_token();
    EXPECT_NE(after_401, access);
    EXPECT_NE(stored_tokens()->value("refresh_token", ""), refresh);  // rotated and saved

    reset_net_hooks();
    EXPECT_EQ(paths::current_user_id(), "alice");

    // Logout leaves neither file nor credential.
    logout();
    EXPECT_FALSE(fs::exists(paths::SESSION_FILE()));
    EXPECT_EQ(stored_tokens(), std::nullopt);
    EXPECT_FALSE(is_logged_in());
    for (const auto& line : logs.texts("app.auth")) EXPECT_EQ(line.find(access), std::string::npos) << line;
}

TEST_F(OidcSignIn, StrayRequestsLeaveTheSignInWaiting) {
    test::BrowserStub recorder(test::BrowserStub::Mode::Record);
    reset_auth_hooks();
    auth_hooks().backend_user = []() -> BackendUser { throw std::runtime_error("no back end here"); };
    auto signing_in = std::async(std::launch::async, [] { return login_with_browser(); });
    const std::string link = recorder.wait_first_link();
    ASSERT_FALSE(link.empty());
    httplib::Client local("127.0.0.1", settings.redirect_port);
    auto icon = local.Get("/favicon.ico");
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->status, 404);
    auto forged = local.Get("/callback?code=forged&state=not-the-state");
    ASSERT_TRUE(forged);
    EXPECT_EQ(forged->status, 400);
    EXPECT_EQ(signing_in.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);

    // The real browser run still completes the same sign-in.
    const std::string cmd = browser_command() + " '" + link + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << browser_log();
    EXPECT_EQ(signing_in.get(), AuthResult(true, "alice"));
    EXPECT_EQ(peer.grants("authorization_code"), 1);
}

// The link handed to the browser opener stands on its command line, which
// every local user can read. It holds neither the state nor the code
// challenge; another program that takes it from there and uses it before
// the user's browser does (to sign in at the provider as itself) ends the
// sign-in with a clear message: it never goes on with that account.
TEST_F(OidcSignIn, AReaderOfTheOpenersCommandLineCannotTakeTheSignInOver) {
    test::BrowserStub recorder(test::BrowserStub::Mode::Record);
    reset_auth_hooks();
    auth_hooks().backend_user = []() -> BackendUser { throw std::runtime_error("no back end here"); };
    auto signing_in = std::async(std::launch::async, [] { return login_with_browser(); });
    const std::string cmdline = recorder.wait_first_command_line();
    ASSERT_FALSE(cmdline.empty());
    for (const char* part : {"state", "code_challenge", "/oidc/", "client_id"})
        EXPECT_EQ(cmdline.find(part), std::string::npos) << cmdline;

    // The reader takes the link from the command line and visits it first.
    const std::string link = cmdline.substr(cmdline.find("http://"), cmdline.find_last_not_of(' ') + 1 - cmdline.find("http://"));
    ASSERT_EQ(link, recorder.wait_first_link());
    const QUrl start(QString::fromStdString(link));
    httplib::Client reader("127.0.0.1", settings.redirect_port);
    auto first = reader.Get((start.path() + "?" + start.query(QUrl::FullyEncoded)).toStdString());
    ASSERT_TRUE(first);
    ASSERT_EQ(first->status, 302);
    const std::string authorize = first->get_header_value("Location");
    const std::string cookie = first->get_header_value("Set-Cookie").substr(0, first->get_header_value("Set-Cookie").find(';'));
    ASSERT_EQ(authorize.rfind(peer.issuer() + "/oidc/auth?", 0), 0u) << authorize;

    // The user's browser opens the same link: it is spent, the page says so
    // and the sign-in ends.
    const std::string user = browser_command() + " '" + link + "'";
    EXPECT_NE(std::system(user.c_str()), 0);
    EXPECT_NE(browser_log().find("-> 409"), std::string::npos) << browser_log();
    const std::string reused =
        "The sign-in link was opened more than once, perhaps by another program on this computer. To keep your "
        "account safe this sign-in was stopped: go back to Zephra and sign in again.";
    EXPECT_EQ(signing_in.get(), AuthResult(false, reused));

    // The reader signs in at the provider as itself and sends its code back
    // with the state and the cookie: nobody takes it any more.
    const std::string reader_run = "SCRIPTED_LOGIN=mallory SCRIPTED_COOKIES='" + cookie + "' " + browser_command() +
                                   " '" + authorize + "'";
    EXPECT_NE(std::system(reader_run.c_str()), 0);
    EXPECT_NE(browser_log().find("/callback?code="), std::string::npos) << browser_log();
    EXPECT_EQ(peer.grants("authorization_code"), 0);
    EXPECT_FALSE(is_logged_in());
    EXPECT_FALSE(fs::exists(paths::SESSION_FILE()));
    EXPECT_EQ(paths::current_user_id(), std::nullopt);
}

}  // namespace
}  // namespace zephra::auth
