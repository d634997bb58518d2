// The loopback callback listener and the browser sign-in against a fake
// provider.

#include "net/account/idp_fixture.h"
#include "support/other_user.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <mutex>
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
    std::string location;
    std::string set_cookie;
};

Got one_get(int port, const std::string& target, const httplib::Headers& headers, bool retry) {
    for (int i = 0; i < (retry ? 200 : 1); ++i) {
        httplib::Client c("127.0.0.1", port);
        if (auto r = c.Get(target, headers))
            return {r->status, r->body, r->get_header_value("Content-Type"), r->get_header_value("Location"),
                    r->get_header_value("Set-Cookie")};
        if (retry) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return {};
}

// GET on the listener; retried briefly while it is still starting.
Got get(int port, const std::string& target, const httplib::Headers& headers = {}) {
    return one_get(port, target, headers, true);
}

std::string value_of(const Fields& f, const std::string& key) {
    for (const auto& [k, v] : f)
        if (k == key) return v;
    return "";
}

// The path and query of a link ("/start?n=...").
std::string target_of(const std::string& link) {
    const QUrl u(QString::fromStdString(link));
    return (u.path() + "?" + u.query(QUrl::FullyEncoded)).toStdString();
}

// What a browser keeps between requests to the listener: the cookie the
// start link set ("name=value"), sent back with every later request.
struct LoopbackBrowser {
    std::string cookie;
    Got visit(int port, const std::string& target, httplib::Headers headers = {}) {
        if (!cookie.empty()) headers.emplace("Cookie", "theme=dark; " + cookie);
        Got g = get(port, target, headers);
        if (!g.set_cookie.empty()) cookie = g.set_cookie.substr(0, g.set_cookie.find(';'));
        return g;
    }
};

const std::string kAuthorize = "http://idp.test/oidc/auth?client_id=cid&state=st&code_challenge=xyz";
const std::string kLinkReused =
    "The sign-in link was opened more than once, perhaps by another program on this computer. To keep your "
    "account safe this sign-in was stopped: go back to Zephra and sign in again.";
const std::string kNoCookie =
    "The browser did not send back the sign-in cookie, so this sign-in could not be confirmed. Allow cookies for "
    "127.0.0.1 or use another browser, then sign in again.";

struct Waiting {
    std::future<AuthResult> result;
    StartLinks links;
};

struct AuthCallback : test::IdpFixture {
    int port() const { return settings.redirect_port; }
    std::string uri(const std::string& host = "127.0.0.1") const {
        return "http://" + host + ":" + std::to_string(port()) + "/callback";
    }
    // A wait on its own thread, once its listener is up.
    Waiting wait_async(const std::string& redirect, const std::string& state, double t = 60) {
        auto listening = std::make_shared<std::promise<StartLinks>>();
        Waiting w;
        w.result = std::async(std::launch::async, [=] {
            return _wait_for_code(redirect, kAuthorize, state, t, [listening](const StartLinks& l) { listening->set_value(l); });
        });
        auto links = listening->get_future();
        if (links.wait_for(std::chrono::seconds(10)) == std::future_status::ready) w.links = links.get();
        else ADD_FAILURE() << "the listener did not start";
        return w;
    }
    // The browser's visit of a start link: it is sent on to the authorize link.
    void begin(LoopbackBrowser& b, const std::string& link) {
        const Got g = b.visit(port(), target_of(link));
        EXPECT_EQ(g.status, 302) << g.body;
        EXPECT_EQ(g.location, kAuthorize);
        EXPECT_FALSE(b.cookie.empty());
    }
};

TEST(SignInCookie, OnlyTheNamedCookieWithTheValueMatches) {
    struct Case {
        std::string header;
        bool match;
    };
    const std::vector<Case> cases = {
        {"zephra_sign_in=v4lue", true},
        {"a=b; zephra_sign_in=v4lue; c=d", true},
        {"  zephra_sign_in = v4lue  ;", true},
        {"zephra_sign_in=\"v4lue\"", true},
        {"zephra_sign_in=other; zephra_sign_in=v4lue", true},
        {"zephra_sign_in=v4lu", false},
        {"zephra_sign_in=v4lue2", false},
        {"xzephra_sign_in=v4lue", false},
        {"zephra_sign_in", false},
        {"v4lue", false},
        {"", false},
        {";;;=;", false},
    };
    for (const auto& c : cases) EXPECT_EQ(_cookie_header_has(c.header, "zephra_sign_in", "v4lue"), c.match) << c.header;
    EXPECT_FALSE(_cookie_header_has("zephra_sign_in=", "zephra_sign_in", ""));
}

// The start links lead once each to the authorize link; the command line of
// the browser opener and the link for copying hold nothing of it.
TEST_F(AuthCallback, StartLinksLeadToTheAuthorizeLinkAndSetTheCookie) {
    Waiting w = wait_async(uri(), "st");
    const std::string origin = "http://127.0.0.1:" + std::to_string(port()) + "/start?n=";
    for (const std::string& link : {w.links.for_opener, w.links.for_copying}) {
        EXPECT_EQ(link.rfind(origin, 0), 0u) << link;
        EXPECT_EQ(link.size(), origin.size() + 32) << link;
        for (const char* secret : {"state", "code_challenge", "idp.test", "xyz"})
            EXPECT_EQ(link.find(secret), std::string::npos) << link;
    }
    EXPECT_NE(w.links.for_opener, w.links.for_copying);
    LoopbackBrowser b;
    const Got g = b.visit(port(), target_of(w.links.for_opener));
    EXPECT_EQ(g.status, 302);
    EXPECT_EQ(g.location, kAuthorize);
    EXPECT_EQ(g.set_cookie.rfind("zephra_sign_in=", 0), 0u) << g.set_cookie;
    EXPECT_NE(g.set_cookie.find("; Path=/callback; Max-Age=60; HttpOnly; SameSite=Lax"), std::string::npos)
        << g.set_cookie;
    EXPECT_EQ(b.cookie.size(), std::string("zephra_sign_in=").size() + 43);
    const Got ok = b.visit(port(), "/callback?code=the-code&state=st");
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, "<h3>登录成功，可以关闭此页面并返回客户端。</h3>");
    EXPECT_NE(ok.set_cookie.find("Max-Age=0"), std::string::npos) << ok.set_cookie;  // the cookie is dropped
    EXPECT_EQ(w.result.get(), AuthResult(true, "the-code"));
}

TEST_F(AuthCallback, OnlyTheExpectedPathStateAndStartLinkSteerTheWait) {
    Waiting w = wait_async(uri(), "st-1");
    const std::string nonce = w.links.for_opener.substr(w.links.for_opener.find("?n=") + 3);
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
        {"/start", 404, "<h3>Not Found</h3>"},
        {"/start?n=" + nonce.substr(1), 404, "<h3>Not Found</h3>"},
        {"/start?n=" + nonce + "x", 404, "<h3>Not Found</h3>"},
        {"/start/?n=" + nonce, 404, "<h3>Not Found</h3>"},
    };
    for (const auto& s : ignored) {
        const Got g = get(port(), s.target);
        EXPECT_EQ(g.status, s.status) << s.target;
        EXPECT_EQ(g.body, s.body) << s.target;
        EXPECT_EQ(g.content_type, "text/html; charset=utf-8");
        EXPECT_TRUE(g.set_cookie.empty()) << s.target;
        EXPECT_EQ(w.result.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout) << s.target;
    }
    // A HEAD request spends nothing.
    httplib::Client head("127.0.0.1", port());
    auto h = head.Head(target_of(w.links.for_opener));
    ASSERT_TRUE(h);
    EXPECT_EQ(h->status, 405);
    LoopbackBrowser b;
    begin(b, w.links.for_opener);
    EXPECT_EQ(b.visit(port(), "/callback?code=the-code&state=st-1").status, 200);
    EXPECT_EQ(w.result.get(), AuthResult(true, "the-code"));
}

// Whoever reads the opener's command line can visit the start link first:
// the user's browser then finds it spent, and the sign-in ends with a clear
// message instead of going on with the first visitor's redirect.
TEST_F(AuthCallback, ASpentStartLinkEndsTheSignInVisibly) {
    for (const bool copied : {false, true}) {
        SCOPED_TRACE(copied ? "link for copying" : "link of the opener");
        Waiting w = wait_async(uri(), "st");
        const std::string link = copied ? w.links.for_copying : w.links.for_opener;
        LoopbackBrowser first, user;
        begin(first, link);
        const Got spent = user.visit(port(), target_of(link));
        EXPECT_EQ(spent.status, 409);
        EXPECT_EQ(spent.body, "<h3>" + kLinkReused + "</h3>");
        EXPECT_TRUE(spent.location.empty());
        EXPECT_TRUE(user.cookie.empty());
        EXPECT_EQ(w.result.get(), AuthResult(false, kLinkReused));
        // The first visitor's redirect comes too late: nobody listens.
        httplib::Client late("127.0.0.1", port());
        EXPECT_FALSE(late.Get("/callback?code=theirs&state=st", {{"Cookie", first.cookie}}));
    }
}

// Another local user who read the start link (command lines are readable
// by everyone) is refused before the link is looked at: nothing is spent,
// the wait goes on, and the user's own browser signs in. The callback with
// the right state is refused to that user too.
TEST_F(AuthCallback, AnotherUserCannotUseTheLinks) {
    if (const auto why = test::other_user_unavailable()) GTEST_SKIP() << *why;
    Waiting w = wait_async(uri(), "st");
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port()) + "\r\n";
    for (const std::string& target : {target_of(w.links.for_opener), target_of(w.links.for_copying),
                                      std::string("/callback?code=theirs&state=st")}) {
        SCOPED_TRACE(target);
        const auto other = test::exchange_as_other_user(
            port(), "GET " + target + " HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n");
        ASSERT_TRUE(other.connected) << other.error;
        EXPECT_EQ(other.reply.rfind("HTTP/1.1 403", 0), 0u) << other.reply;
        EXPECT_EQ(other.reply.find("Location:"), std::string::npos) << other.reply;
        EXPECT_EQ(other.reply.find("Set-Cookie:"), std::string::npos) << other.reply;
    }
    EXPECT_EQ(w.result.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    LoopbackBrowser user;
    begin(user, w.links.for_opener);
    EXPECT_EQ(user.visit(port(), "/callback?code=mine&state=st").status, 200);
    EXPECT_EQ(w.result.get(), AuthResult(true, "mine"));
}

// Each start link works once: the opener's and the copied one, in two
// browsers, both lead on.
TEST_F(AuthCallback, BothStartLinksLeadOnOnceEach) {
    Waiting w = wait_async(uri(), "st");
    LoopbackBrowser opened, copied;
    begin(opened, w.links.for_opener);
    begin(copied, w.links.for_copying);
    EXPECT_EQ(opened.cookie, copied.cookie);
    EXPECT_EQ(copied.visit(port(), "/callback?code=c2&state=st").status, 200);
    EXPECT_EQ(w.result.get(), AuthResult(true, "c2"));
}

TEST_F(AuthCallback, ARedirectWithoutTheCookieEndsTheSignInVisibly) {
    const std::vector<httplib::Headers> without = {
        {},
        {{"Cookie", "zephra_sign_in=not-the-value"}},
        {{"Cookie", "other=1"}},
    };
    for (const auto& headers : without) {
        Waiting w = wait_async(uri(), "st");
        LoopbackBrowser b;
        begin(b, w.links.for_opener);
        const Got g = get(port(), "/callback?code=c&state=st", headers);
        EXPECT_EQ(g.status, 400);
        EXPECT_EQ(g.body, "<h3>" + kNoCookie + "</h3>");
        EXPECT_EQ(w.result.get(), AuthResult(false, kNoCookie));
    }
}

TEST_F(AuthCallback, OnlyTheLoopbackHostWeListenOnIsServed) {
    Waiting w = wait_async(uri("localhost"), "st-h");
    const std::string p = std::to_string(port());
    EXPECT_EQ(w.links.for_opener.rfind("http://localhost:" + p + "/start?n=", 0), 0u) << w.links.for_opener;
    LoopbackBrowser b;
    for (const std::string& host : std::vector<std::string>{"attacker.example:" + p, "attacker.example", "127.0.0.1:1", "localhost"}) {
        for (const std::string& target : {target_of(w.links.for_opener), std::string("/callback?code=c&state=st-h")}) {
            const Got g = b.visit(port(), target, {{"Host", host}});
            EXPECT_EQ(g.status, 400) << host << " " << target;
            EXPECT_EQ(g.body, "<h3>Bad Request</h3>") << host;
            EXPECT_EQ(w.result.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout) << host;
        }
    }
    EXPECT_EQ(b.visit(port(), target_of(w.links.for_opener), {{"Host", "LOCALHOST:" + p}}).status, 302);
    EXPECT_EQ(b.visit(port(), "/callback?code=c1&state=st-h", {{"Host", "LOCALHOST:" + p}}).status, 200);
    EXPECT_EQ(w.result.get(), AuthResult(true, "c1"));
    Waiting again = wait_async(uri("localhost"), "st-i");
    LoopbackBrowser b2;
    begin(b2, again.links.for_opener);  // 127.0.0.1:<port>
    EXPECT_EQ(b2.visit(port(), "/callback?code=c2&state=st-i").status, 200);
    EXPECT_EQ(again.result.get(), AuthResult(true, "c2"));
}

// Idle local connections do not hold the browser's redirect back: with 1000
// of them open, the real request is answered within the client's 5 s limit
// (before, each idle one held a worker for 5 s, in arrival order).
TEST_F(AuthCallback, IdleConnectionsDoNotStarveTheRedirect) {
    Waiting w = wait_async(uri(), "st-idle");
    LoopbackBrowser b;
    begin(b, w.links.for_opener);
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
    auto r = c.Get("/callback?code=c-idle&state=st-idle", {{"Cookie", b.cookie}});
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(w.result.get(), AuthResult(true, "c-idle"));
    for (int fd : idle) ::close(fd);
}

// Slow senders (connections that send their request head a byte at a
// time) do not hold the browser back: another user's, more than the
// listener has workers, are refused as soon as they connect, before their
// head is in; this user's own are closed at the head's deadline, long before
// their head would be complete, while the listener keeps waiting. The
// browser is answered meanwhile, and its redirect afterwards.
TEST_F(AuthCallback, SlowSendersDoNotHoldTheRedirectBack) {
    struct Case {
        const char* name;
        bool other_user;
        int senders;
    };
    for (const Case c : {Case{"another user's", true, 300}, Case{"this user's", false, 30}}) {
        SCOPED_TRACE(c.name);
        if (c.other_user && test::other_user_unavailable()) continue;
        const std::string state = std::string("st-slow-") + (c.other_user ? "o" : "m");
        Waiting w = wait_async(uri(), state);
        LoopbackBrowser b;
        begin(b, w.links.for_opener);
        const std::string head = "GET " + target_of(w.links.for_copying) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                 std::to_string(port()) + "\r\nUser-Agent: slow\r\nAccept: */*\r\n\r\n";
        test::SlowSenders senders(port(), c.senders, head, 250, c.other_user);
        httplib::Client browser("127.0.0.1", port());
        browser.set_connection_timeout(5, 0);
        browser.set_read_timeout(5, 0);
        // The browser's page icon, answered while they trickle; it does not
        // end the wait, so the listener stays up for them.
        auto icon = browser.Get("/favicon.ico");
        ASSERT_TRUE(icon) << httplib::to_string(icon.error());
        EXPECT_EQ(icon->status, 404);
        const auto outcomes = senders.finish();
        auto r = browser.Get("/callback?code=c-slow&state=" + state, {{"Cookie", b.cookie}});
        ASSERT_TRUE(r) << httplib::to_string(r.error());
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(w.result.get(), AuthResult(true, "c-slow"));
        ASSERT_EQ(outcomes.size(), static_cast<std::size_t>(c.senders));
        for (const auto& o : outcomes) {
            ASSERT_TRUE(o.error.empty()) << o.error;
            EXPECT_TRUE(o.closed);
            EXPECT_LT(o.sent, head.size() / 2) << o.reply;
            // Another user's gets the refusal; neither spent the copied link.
            if (c.other_user) EXPECT_EQ(o.reply.rfind("HTTP/1.1 403", 0), 0u) << o.reply;
            EXPECT_EQ(o.reply.find("Location:"), std::string::npos) << o.reply;
        }
    }
}

// A redirect address naming "localhost" may lead the browser to [::1]
// first: the listener holds that address on the port too, and a sign-in
// whose [::1] is another user's does not start.
TEST_F(AuthCallback, ALocalhostRedirectHoldsTheIpv6Loopback) {
    if (const auto why = test::other_user_unavailable()) GTEST_SKIP() << *why;
    {
        const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        const bool v6 = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        if (fd >= 0) ::close(fd);
        if (!v6) GTEST_SKIP() << "no IPv6 loopback here";
    }
    {
        test::OtherUserListener squatter(port(), "::1");
        ASSERT_TRUE(squatter.listening()) << squatter.error();
        bool listening = false;
        EXPECT_EQ(_wait_for_code(uri("localhost"), kAuthorize, "s", 1, [&](const StartLinks&) { listening = true; }),
                  AuthResult(false, "Invalid OAuth redirect URI."));
        EXPECT_FALSE(listening);
        EXPECT_EQ(squatter.connections(), 0);
    }
    Waiting w = wait_async(uri("localhost"), "st-v6");
    test::OtherUserListener late(port(), "::1");
    EXPECT_FALSE(late.listening());
    cancel_browser_login();
    EXPECT_EQ(w.result.get(), AuthResult(false, "Sign-in was cancelled."));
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
        Waiting w = wait_async(uri(), "st");
        LoopbackBrowser b;
        begin(b, w.links.for_opener);
        const Got g = b.visit(port(), "/callback?" + c.query);
        EXPECT_EQ(g.status, 200);
        EXPECT_EQ(g.body, c.page);
        EXPECT_EQ(w.result.get(), AuthResult(false, c.message));
    }
}

TEST_F(AuthCallback, UnusableRedirectUris) {
    const std::string bad = "Invalid OAuth redirect URI.";
    for (const char* u : {"https://127.0.0.1:5000/cb", "http://example.com:5000/cb", "http://127.0.0.1:0/cb",
                                "http://127.0.0.1:99999/cb", "not a uri"})
        EXPECT_EQ(_wait_for_code(u, kAuthorize, "s", 1), AuthResult(false, bad)) << u;

    // The port is taken by another listener.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port()));
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    bool listening = false;
    EXPECT_EQ(_wait_for_code(uri(), kAuthorize, "s", 1, [&](const StartLinks&) { listening = true; }),
              AuthResult(false, bad));
    EXPECT_FALSE(listening);
    ::close(fd);
}

TEST_F(AuthCallback, CancelEndsTheWaitAndFreesThePort) {
    Waiting w = wait_async(uri(), "s");
    ASSERT_EQ(get(port(), "/other").status, 404);  // listener is up
    cancel_browser_login();
    EXPECT_EQ(w.result.get(), AuthResult(false, "Sign-in was cancelled."));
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
    EXPECT_EQ(_wait_for_code(uri(), kAuthorize, "s", 0.2), AuthResult(false, "Timed out waiting for sign-in in the browser."));
}

// The browser sign-in end to end against the fake provider; the "browser"
// visits the start link and follows the authorize link by requesting the
// redirect directly.
struct AuthBrowser : test::IdpFixture {
    std::string access = jwt("sub-1", 3600);
    std::vector<std::string> opened;
    std::vector<std::string> authorize_links;
    std::mutex m;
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
    // Completes the sign-in that `link` starts with `code`, from another
    // thread.
    void redirect_later(const std::string& link, const std::string& code = "c0de") {
        browsers.emplace_back([this, link, code] {
            LoopbackBrowser b;
            const Got start = b.visit(settings.redirect_port, target_of(link));
            {
                std::lock_guard lock(m);
                authorize_links.push_back(start.location);
            }
            const std::string state = value_of(test::url_query(start.location), "state");
            b.visit(settings.redirect_port, "/callback?code=" + code + "&state=" + state);
        });
    }
};

TEST_F(AuthBrowser, SignInExchangesCodeAndSavesSession) {
    auth_hooks().open_browser = [this](const std::string& link) {
        opened.push_back(link);
        const std::string pending = get_pending_login_url();
        EXPECT_NE(pending, link);  // a link of its own for copying
        EXPECT_EQ(pending.rfind("http://127.0.0.1:" + std::to_string(settings.redirect_port) + "/start?n=", 0), 0u);
        redirect_later(link);
        return true;
    };
    const AuthResult r = login_with_browser();
    ASSERT_EQ(r, AuthResult(true, "sub-1"));
    ASSERT_EQ(opened.size(), 1u);
    // The opener is handed the start link only.
    EXPECT_EQ(opened[0].rfind("http://127.0.0.1:" + std::to_string(settings.redirect_port) + "/start?n=", 0), 0u);
    for (const char* part : {"state", "code_challenge", "/oidc/"}) EXPECT_EQ(opened[0].find(part), std::string::npos);
    for (auto& t : browsers) t.join();
    browsers.clear();
    ASSERT_EQ(authorize_links.size(), 1u);
    EXPECT_EQ(authorize_links[0].rfind(idp.url() + "/oidc/auth?", 0), 0u);
    const Fields q = test::url_query(authorize_links[0]);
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

TEST_F(AuthBrowser, UnopenedBrowserNamesTheLinkForCopyingWhenNoRedirectCame) {
    set_login_timeout_for_tests(0.3);
    std::string handed;
    auth_hooks().open_browser = [&](const std::string& link) {
        handed = link;
        return false;
    };
    std::string pending;
    const AuthResult r = [&] {
        auto f = std::async(std::launch::async, [] { return login_with_browser(); });
        for (int i = 0; i < 1000 && pending.empty(); ++i) {
            pending = get_pending_login_url();
            if (pending.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return f.get();
    }();
    ASSERT_FALSE(pending.empty());
    EXPECT_EQ(r, AuthResult(false, "Could not open your default browser. Copy this link into the browser you normally use:\n" + pending));
    EXPECT_NE(pending, handed);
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
