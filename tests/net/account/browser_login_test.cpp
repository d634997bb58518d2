// The loopback callback listener and the browser sign-in against a fake
// provider.

#include "net/account/idp_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <thread>

namespace zephra::auth {
namespace {

using test::Recorded;
using test::Reply;
using Fields = std::vector<std::pair<std::string, std::string>>;

struct Got {
    int status = 0;
    std::string body;
    std::string content_type;
};

// GET on the listener; retried briefly while it is still starting.
Got get(int port, const std::string& target, const httplib::Headers& headers = {}) {
    for (int i = 0; i < 200; ++i) {
        httplib::Client c("127.0.0.1", port);
        if (auto r = c.Get(target, headers)) return {r->status, r->body, r->get_header_value("Content-Type")};
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return {};
}

std::string value_of(const Fields& f, const std::string& key) {
    for (const auto& [k, v] : f)
        if (k == key) return v;
    return "";
}

struct AuthCallback : test::IdpFixture {
    int port() const { return settings.redirect_port; }
    std::string uri(const std::string& host = "127.0.0.1") const {
        return "http://" + host + ":" + std::to_string(port()) + "/callback";
    }
    std::future<AuthResult> wait_async(const std::string& redirect, const std::string& state, double t = 60) {
        return std::async(std::launch::async, [=] { return _wait_for_code(redirect, state, t); });
    }
};

TEST_F(AuthCallback, OnlyTheExpectedPathAndStateEndTheWait) {
    auto waiting = wait_async(uri(), "st-1");
    struct Step {
        std::string target;
        int status;
        std::string body;
    };
    const std::vector<Step> ignored = {
        {"/favicon.ico", 404, "<h3>Not Found</h3>"},
        {"/callback/extra?code=c&state=st-1", 404, "<h3>Not Found</h3>"},
        {"/callback?code=c", 400, "<h3>状态校验失败，请重试。</h3>"},
        {"/callback?code=c&state=wrong", 400, "<h3>状态校验失败，请重试。</h3>"},
        {"/callback?error=access_denied&state=", 400, "<h3>状态校验失败，请重试。</h3>"},
    };
    for (const auto& s : ignored) {
        const Got g = get(port(), s.target);
        EXPECT_EQ(g.status, s.status) << s.target;
        EXPECT_EQ(g.body, s.body) << s.target;
        EXPECT_EQ(g.content_type, "text/html; charset=utf-8");
        EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout) << s.target;
    }
    const Got ok = get(port(), "/callback?code=the-code&state=st-1");
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, "<h3>登录成功，可以关闭此页面并返回客户端。</h3>");
    EXPECT_EQ(waiting.get(), AuthResult(true, "the-code"));
}

TEST_F(AuthCallback, OnlyTheLoopbackHostWeListenOnIsServed) {
    auto waiting = wait_async(uri("localhost"), "st-h");
    const std::string p = std::to_string(port());
    for (const std::string& host : std::vector<std::string>{"attacker.example:" + p, "attacker.example", "127.0.0.1:1", "localhost"}) {
        const Got g = get(port(), "/callback?code=c&state=st-h", {{"Host", host}});
        EXPECT_EQ(g.status, 400) << host;
        EXPECT_EQ(g.body, "<h3>Bad Request</h3>") << host;
        EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout) << host;
    }
    EXPECT_EQ(get(port(), "/callback?code=c1&state=st-h", {{"Host", "LOCALHOST:" + p}}).status, 200);
    EXPECT_EQ(waiting.get(), AuthResult(true, "c1"));
    auto again = wait_async(uri("localhost"), "st-i");
    EXPECT_EQ(get(port(), "/callback?code=c2&state=st-i").status, 200);  // 127.0.0.1:<port>
    EXPECT_EQ(again.get(), AuthResult(true, "c2"));
}

// Idle local connections do not hold the browser's redirect back: with 1000
// of them open, the real request is answered within the client's 5 s limit
// (before, each idle one held a worker for 5 s, in arrival order).
TEST_F(AuthCallback, IdleConnectionsDoNotStarveTheRedirect) {
    auto waiting = wait_async(uri(), "st-idle");
    ASSERT_EQ(get(port(), "/favicon.ico").status, 404);  // the listener is up
    std::vector<int> idle;
    for (int i = 0; i < 1000; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port()));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno) << " at " << i;
        idle.push_back(fd);
    }
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer makes every thread start and every lock several times
    // slower, so the browser's 5 s says nothing there; that the redirect is
    // served at all, past the idle ones, still does.
    constexpr int kBrowserLimitSeconds = 60;
#else
    constexpr int kBrowserLimitSeconds = 5;
#endif
    httplib::Client c("127.0.0.1", port());
    c.set_connection_timeout(kBrowserLimitSeconds, 0);
    c.set_read_timeout(kBrowserLimitSeconds, 0);
    auto r = c.Get("/callback?code=c-idle&state=st-idle");
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(waiting.get(), AuthResult(true, "c-idle"));
    for (int fd : idle) ::close(fd);
}

TEST_F(AuthCallback, ProviderErrorsWithTheRightStateEndTheWait) {
    struct Case {
        std::string query;
        std::string page;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"error=access_denied&state=st", "<h3>登录失败，请返回客户端重试。</h3>", "Login failed (access_denied)."},
        {"state=st&code=", "<h3>缺少授权码，请重试。</h3>", "Login failed (missing_code)."},
    };
    for (const auto& c : cases) {
        auto waiting = wait_async(uri(), "st");
        const Got g = get(port(), "/callback?" + c.query);
        EXPECT_EQ(g.status, 200);
        EXPECT_EQ(g.body, c.page);
        EXPECT_EQ(waiting.get(), AuthResult(false, c.message));
    }
}

TEST_F(AuthCallback, UnusableRedirectUris) {
    const std::string bad = "Invalid OAuth redirect URI.";
    for (const char* u : {"https://127.0.0.1:5000/cb", "http://example.com:5000/cb", "http://127.0.0.1:0/cb",
                                "http://127.0.0.1:99999/cb", "not a uri"})
        EXPECT_EQ(_wait_for_code(u, "s", 1), AuthResult(false, bad)) << u;

    // The port is taken by another listener.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port()));
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    EXPECT_EQ(_wait_for_code(uri(), "s", 1), AuthResult(false, bad));
    ::close(fd);
}

TEST_F(AuthCallback, LocalhostUriListensOnLoopbackAddress) {
    auto waiting = wait_async(uri("localhost"), "s");
    EXPECT_EQ(get(port(), "/callback?state=s&code=k").status, 200);
    EXPECT_EQ(waiting.get(), AuthResult(true, "k"));
}

TEST_F(AuthCallback, CancelEndsTheWaitAndFreesThePort) {
    auto waiting = wait_async(uri(), "s");
    ASSERT_EQ(get(port(), "/other").status, 404);  // listener is up
    cancel_browser_login();
    EXPECT_EQ(waiting.get(), AuthResult(false, "Sign-in was cancelled."));
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port()));
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
    ::close(fd);
}

TEST_F(AuthCallback, NoRedirectWithinTheLimitTimesOut) {
    EXPECT_EQ(_wait_for_code(uri(), "s", 0.2), AuthResult(false, "Timed out waiting for sign-in in the browser."));
}

// The browser sign-in end to end against the fake provider; the "browser"
// follows the authorize link by requesting the redirect directly.
struct AuthBrowser : test::IdpFixture {
    std::string access = jwt("sub-1", 3600);
    std::vector<std::string> opened;
    std::vector<std::thread> browsers;

    void SetUp() override {
        IdpFixture::SetUp();
        idp.on("POST", "/oidc/token", {token_reply(access, "rt-1", 3600)});
        idp.on("GET", "/oidc/me", {Reply::json(200, {{"sub", "sub-1"}, {"preferred_username", "ann"}})});
        set_login_timeout_for_tests(30);
    }
    void TearDown() override {
        for (auto& t : browsers) t.join();
    }
    // Completes the redirect of `url` with `code` from another thread.
    void redirect_later(const std::string& url, const std::string& code = "c0de") {
        const std::string state = value_of(test::url_query(url), "state");
        browsers.emplace_back([this, state, code] { get(settings.redirect_port, "/callback?code=" + code + "&state=" + state); });
    }
};

TEST_F(AuthBrowser, SignInExchangesCodeAndSavesSession) {
    auth_hooks().open_browser = [this](const std::string& url) {
        opened.push_back(url);
        EXPECT_EQ(get_pending_login_url(), url);
        redirect_later(url);
        return true;
    };
    const AuthResult r = login_with_browser();
    ASSERT_EQ(r, AuthResult(true, "sub-1"));
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].rfind(idp.url() + "/oidc/auth?", 0), 0u);
    const Fields q = test::url_query(opened[0]);
    std::vector<std::string> keys;
    for (const auto& [k, v] : q) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"client_id", "redirect_uri", "response_type", "scope", "state",
                                              "code_challenge", "code_challenge_method", "resource", "prompt"}));
    EXPECT_EQ(value_of(q, "redirect_uri"), "http://127.0.0.1:" + std::to_string(settings.redirect_port) + "/callback");
    EXPECT_EQ(value_of(q, "state").size(), 32u);

    const auto reqs = token_requests();
    ASSERT_EQ(reqs.size(), 1u);
    const Fields form = test::form_fields(reqs[0].body);
    EXPECT_EQ(form, (Fields{{"grant_type", "authorization_code"},
                            {"client_id", "cid"},
                            {"code", "c0de"},
                            {"redirect_uri", value_of(q, "redirect_uri")},
                            {"code_verifier", value_of(form, "code_verifier")},
                            {"resource", "https://api.test/api"}}));
    EXPECT_EQ(_pkce_challenge(value_of(form, "code_verifier")), value_of(q, "code_challenge"));
    for (const auto& rec : idp.requests())
        if (rec.path == "/oidc/me") {
            EXPECT_EQ(rec.header("authorization"), "Bearer " + access);
        }

    EXPECT_EQ(Json::parse(test::read_file(paths::SESSION_FILE())),
              Json({{"username", "ann"}, {"user_id", "sub-1"}, {"expires_at", env.now + 3600}}));
    EXPECT_EQ(env.stored_tokens(), Json({{"access_token", access}, {"refresh_token", "rt-1"}}));
    EXPECT_EQ(get_pending_login_url(), "");
    EXPECT_EQ(env.mcp_starts, 1);
    // Nothing the module logged carries a token.
    for (const auto& line : auth_lines()) {
        EXPECT_EQ(line.find(access), std::string::npos) << line;
        EXPECT_EQ(line.find("rt-1"), std::string::npos) << line;
    }
}

TEST_F(AuthBrowser, UnopenedBrowserKeepsWaitingForTheCopiedLink) {
    auth_hooks().open_browser = [](const std::string&) { return false; };
    auto signing_in = std::async(std::launch::async, [] { return login_with_browser(); });
    std::string link;
    for (int i = 0; i < 1000 && link.empty(); ++i) {
        link = get_pending_login_url();
        if (link.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_FALSE(link.empty());
    EXPECT_EQ(signing_in.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    redirect_later(link);
    EXPECT_EQ(signing_in.get(), AuthResult(true, "sub-1"));
}

TEST_F(AuthBrowser, OpaqueAccessTokenSavesNothing) {
    idp.on("POST", "/oidc/token", {token_reply("opaque", "rt")});
    auth_hooks().open_browser = [this](const std::string& url) {
        redirect_later(url);
        return true;
    };
    EXPECT_EQ(login_with_browser(), AuthResult(false, "Unexpected response from the server."));
    EXPECT_FALSE(std::filesystem::exists(paths::SESSION_FILE()));
    EXPECT_FALSE(is_logged_in());
}

TEST_F(AuthBrowser, EarlyFailures) {
    idp.on("GET", "/oidc/.well-known/openid-configuration", {Reply::with_status(404, "nope")});
    const AuthResult r = login_with_browser();
    EXPECT_FALSE(r.first);
    EXPECT_EQ(r.second.rfind("GET ", 0), 0u);
    EXPECT_NE(r.second.find(" -> HTTP 404: "), std::string::npos);

    idp.on("GET", "/oidc/.well-known/openid-configuration", {Reply::json(200, discovery())});
    idp.on("POST", "/oidc/token", {Reply::json(400, {{"error", "invalid_grant"}})});
    auth_hooks().open_browser = [this](const std::string& url) {
        redirect_later(url);
        return true;
    };
    EXPECT_EQ(login_with_browser(), AuthResult(false, "Login failed (400)."));

    auto s = settings;
    s.client_id = "";
    set_provider_settings_for_tests(s);
    EXPECT_EQ(login_with_browser(), AuthResult(false, "Sign-in is not configured on this build."));
}

}  // namespace
}  // namespace zephra::auth
