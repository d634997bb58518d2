// The account session against a real OpenID Connect provider (the npm
// package oidc-provider, on loopback under "/oidc") with a scripted browser
// that completes its login and consent pages.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "app/platform/credential_store.h"
#include "app/platform/posix/posix_impl.h"
#include "net/account/idp_fixture.h"

extern char** environ;

namespace zephra::auth {
namespace {

namespace fs = std::filesystem;
using test::Recorded;
using test::Reply;

const std::string kPeers = std::string(ZEPHRA_SOURCE_DIR) + "/tests/peers";
const std::string kClientId = "zephratestclient000001";
const std::string kResource = "https://api.zephra.test/api";

// The provider as a child process; prints "READY <port>" when it listens.
struct OidcPeer {
    pid_t pid = -1;
    int out = -1;
    int port = 0;

    bool start(const std::string& node, const std::string& redirect_uri) {
        int op[2];
        if (::pipe(op) != 0) return false;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, op[1], 1);
        posix_spawn_file_actions_addclosefrom_np(&fa, 3);
        std::vector<std::string> argv = {node,          kPeers + "/oidc_peer.mjs", "--redirect-uri", redirect_uri,
                                         "--client-id", kClientId,                 "--resource",     kResource};
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        const int rc = ::posix_spawn(&pid, node.c_str(), &fa, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        ::close(op[1]);
        out = op[0];
        if (rc != 0) return false;
        std::string line;
        char c;
        while (::read(out, &c, 1) == 1 && c != '\n') line += c;
        if (line.rfind("READY ", 0) != 0) return false;
        port = std::stoi(line.substr(6));
        return true;
    }
    // Successful grants of one type so far.
    int grants(const std::string& type) const {
        httplib::Client c("127.0.0.1", port);
        auto r = c.Get("/__stats");
        if (!r) return -1;
        return Json::parse(r->body)["grants"].value(type, 0);
    }
    ~OidcPeer() {
        if (out >= 0) ::close(out);
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            int st = 0;
            ::waitpid(pid, &st, 0);
        }
    }
};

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
        if (node.empty() || !fs::exists(kPeers + "/node_modules/oidc-provider"))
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

    std::string browser_command() const { return "'" + node + "' '" + kPeers + "/scripted_browser.mjs'"; }

    std::optional<Json> stored_tokens() const {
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
    test::FakeBackend backend;
    std::mutex m;
    std::condition_variable cv;
    int rejected = 0;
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

}  // namespace
}  // namespace zephra::auth
