#include "net_fixture.h"

#include "app/data/paths.h"
#include "app/net/wire_line.h"

#include <cstdlib>

using namespace zephra;
using namespace zephra::test;
namespace wl = zephra::wire_line;

namespace {

struct WireLine : NetFixture {};

// What a BackendError carried (a copy would lose its nested cause).
struct Caught {
    std::string text;
    std::optional<int> status_code;
    std::exception_ptr cause;
};

Caught catch_backend(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const wl::BackendError& e) {
        return {e.what(), e.status_code, cause_of(e)};
    }
    ADD_FAILURE() << "no BackendError";
    return {"none", -1, nullptr};
}

// Sets an environment variable for one test and restores it afterwards.
struct ScopedEnv {
    std::string name;
    std::optional<std::string> old;
    ScopedEnv(std::string n, const std::string& value) : name(std::move(n)) {
        if (const char* v = std::getenv(name.c_str())) old = v;
        setenv(name.c_str(), value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (old) setenv(name.c_str(), old->c_str(), 1);
        else unsetenv(name.c_str());
    }
};

}  // namespace

TEST(WireLineRules, TrustEnvFor) {
    struct Case {
        const char* url;
        bool trust;
    } cases[] = {
        {"http://127.0.0.1:8005/v1/chat", false},
        {"http://LOCALHOST:8003", false},
        {"http://[::1]:8000/x", false},
        {"http://0.0.0.0:1234", false},
        {"/v1/models", false},       // no host
        {"", false},                 // no host
        {"http:///only/a/path", false},
        {"https://api.example.com/x", true},
        {"http://10.0.0.5:8003", true},
        {"http://[::1", true},       // does not parse
        {"http://exa mple.com/", true},
    };
    for (const auto& c : cases) EXPECT_EQ(wl::trust_env_for(c.url), c.trust) << c.url;
    EXPECT_EQ(wl::url_host("http://[::1]:8000/x"), std::optional<std::string>("::1"));
    EXPECT_EQ(wl::url_host("HTTPS://Api.Example.COM:443"), std::optional<std::string>("api.example.com"));
}

TEST(WireLineRules, ClientFactories) {
    wl::WireClient u = wl::make_uitars_wire_line("http://10.1.2.3:8003/v1///");
    EXPECT_EQ(u.base_url(), "http://10.1.2.3:8003/v1");
    EXPECT_EQ(u.timeout(), Timeout(5, 120, 5, 5));
    EXPECT_TRUE(u.trust_env());
    EXPECT_EQ(u.transport_retries(), 0);

    wl::WireClient fast = wl::make_uitars_wire_line("http://127.0.0.1:8005/", 3.0, 2);
    EXPECT_EQ(fast.timeout(), Timeout(3.0));
    EXPECT_EQ(fast.base_url(), "http://127.0.0.1:8005");
    EXPECT_FALSE(fast.trust_env());
    EXPECT_EQ(fast.transport_retries(), 2);
    EXPECT_EQ(wl::make_uitars_wire_line("http://h", 15.0).timeout(), Timeout(5, 15, 5, 5));

    wl::WireClient plain = wl::make_wire_line();
    EXPECT_EQ(plain.base_url(), "");
    EXPECT_EQ(plain.timeout(), Timeout(10, 60, 60, 10));
    EXPECT_EQ(plain.transport_retries(), 2);
    EXPECT_FALSE(plain.trust_env());
    EXPECT_EQ(wl::make_wire_line(std::nullopt, Timeout(0.0)).timeout(), wl::DEFAULT_TIMEOUT);
    EXPECT_EQ(wl::make_wire_line("https://h/", Timeout(7.0)).base_url(), "https://h/");
    EXPECT_EQ(wl::make_wire_line("https://h/", Timeout(7.0)).timeout(), Timeout(7.0));
}

TEST(WireLineRules, BackendErrorAndUserId) {
    wl::BackendError e("boom", 404);
    EXPECT_EQ(std::string(e.what()), "boom");
    EXPECT_EQ(e.status_code, 404);
    EXPECT_FALSE(wl::BackendError("x").status_code.has_value());
    paths::clear_current_user();
    EXPECT_EQ(wl::user_id(), "local");
    ASSERT_TRUE(paths::set_current_user("ann", std::string("u-42")));
    EXPECT_EQ(wl::user_id(), "u-42");
}

TEST_F(WireLine, ErrorStatusesComeBackAfterOneAttemptWithoutBackEndConventions) {
    fake.on("POST", "/x", {Reply::json(404, {{"code", 1}}), Reply::with_status(401), Reply::with_status(503)});
    fake.start();
    for (int expected : {404, 401, 503}) {
        wl::CallArgs a;
        a.json = Json{{"b", 1}, {"a", "é"}};
        HttpReply r = wl::request("POST", fake.url() + "/x", a);
        EXPECT_EQ(r.status, expected);
    }
    EXPECT_EQ(fake.count("/x"), 3u);
    EXPECT_EQ(refreshes, 0);
    EXPECT_TRUE(sleeps.empty());
    for (const Recorded& r : fake.requests()) {
        EXPECT_EQ(r.header("authorization"), "");
        EXPECT_EQ(r.body, R"({"b":1,"a":"é"})");  // plain JSON, no envelope
        EXPECT_EQ(r.header("content-type"), "application/json");
        EXPECT_FALSE(r.header("agent-server-version").empty());
    }
    EXPECT_TRUE(net_lines().empty());
}

TEST_F(WireLine, HeadersQueryAndRelativeUrls) {
    fake.on("GET", "/img", {Reply::with_status(200, "bytes")});
    fake.start();
    wl::CallArgs a;
    a.headers = Headers{};
    a.params = QueryParams{{"q", "a b&c"}};
    HttpReply r = wl::request("GET", fake.url() + "/img", a);
    EXPECT_EQ(r.body, "bytes");
    Recorded rec = fake.requests().back();
    EXPECT_EQ(rec.query, (std::vector<std::pair<std::string, std::string>>{{"q", "a b&c"}}));
    EXPECT_EQ(rec.header("accept-x"), "");

    a.headers = Headers{{"Accept-X", "1"}, {"Content-Type", "text/plain"}};
    wl::request("GET", fake.url() + "/img", a);
    rec = fake.requests().back();
    EXPECT_EQ(rec.header("accept-x"), "1");
    EXPECT_EQ(rec.header("content-type"), "text/plain");

    // A path goes to the engine's API base, like any relative URL.
    net_hooks().api_base = [this] { return fake.url(); };
    EXPECT_EQ(wl::request("GET", "/img").body, "bytes");
}

TEST_F(WireLine, RetryCapsAfterNetworkFailures) {
    struct Case {
        std::optional<int> retries;
        std::vector<int> sleeps;
    } cases[] = {{std::nullopt, {1, 2}}, {1, {1}}, {0, {}}, {-4, {}}};
    for (const auto& c : cases) {
        sleeps.clear();
        Caught e = catch_backend([&] { wl::request("GET", "http://127.0.0.1:9/x", {}, c.retries); });
        EXPECT_EQ(e.text, "Could not reach the server. Check your connection and try again.");
        EXPECT_FALSE(e.status_code.has_value());
        EXPECT_EQ(sleeps, c.sleeps);
        ASSERT_TRUE(e.cause);
        try {
            std::rethrow_exception(e.cause);
        } catch (const AuthError& a) {
            EXPECT_EQ(a.status, 0);
            EXPECT_TRUE(cause_of(a));
        } catch (...) {
            ADD_FAILURE() << "cause is not an AuthError";
        }
    }
}

TEST_F(WireLine, RequestJsonReadsOrNamesTheProblem) {
    const std::string html = "<html>" + std::string(400, 'x') + "</html>";
    fake.on("GET", "/404", {Reply::with_status(404, "not here")});
    fake.on("GET", "/arr", {Reply::json(200, Json::array({1, 2}))});
    fake.on("GET", "/null", {Reply::with_status(200, "null")});
    fake.on("GET", "/obj", {Reply::json(200, {{"a", 1}})});
    fake.on("GET", "/html", {Reply::with_status(200, html)});
    fake.start();
    const std::string u = fake.url();
    Caught e = catch_backend([&] { wl::request_json("GET", u + "/404"); });
    EXPECT_EQ(e.text, "GET " + u + "/404 -> HTTP 404: not here");
    EXPECT_EQ(e.status_code, 404);
    EXPECT_EQ(wl::request_json("GET", u + "/arr"), Json({{"_raw", Json::array({1, 2})}}));
    EXPECT_EQ(wl::request_json("GET", u + "/null"), Json({{"_raw", nullptr}}));
    EXPECT_EQ(wl::request_json("GET", u + "/obj"), Json({{"a", 1}}));
    e = catch_backend([&] { wl::request_json("GET", u + "/html"); });
    EXPECT_EQ(e.text, "GET " + u + "/html returned non-JSON: " + html.substr(0, 200));
    EXPECT_FALSE(e.status_code.has_value());
    EXPECT_TRUE(e.cause);
}

TEST_F(WireLine, ClientsResolveAgainstTheirBaseAndFollowTheProxyRule) {
    fake.on("POST", "/v1/chat/completions", {Reply::json(200, {{"ok", true}})});
    fake.start();
    // A proxy that does not exist: only clients that trust the environment use it.
    ScopedEnv proxy("http_proxy", "http://127.0.0.1:9");
    ScopedEnv no_proxy("no_proxy", "");

    wl::WireClient direct = wl::make_uitars_wire_line(fake.url() + "/v1/");
    ASSERT_FALSE(direct.trust_env());
    wl::CallArgs a;
    a.json = Json{{"model", "ui-tars"}};
    HttpReply r = direct.request("POST", "/chat/completions", a);
    EXPECT_EQ(r.status, 200);
    Recorded rec = fake.requests().back();
    EXPECT_EQ(rec.body, R"({"model":"ui-tars"})");
    EXPECT_EQ(rec.header("authorization"), "");
    EXPECT_EQ(rec.header("agent-server-version"), "");

    wl::WireClient via_env(fake.url() + "/v1", Timeout(2.0), true, 0);
    try {
        via_env.request("POST", "chat/completions", a);
        ADD_FAILURE() << "the environment's proxy was not used";
    } catch (const TransportError& t) {
        EXPECT_EQ(t.kind(), TransportError::Kind::ConnectError);
    }
    EXPECT_EQ(fake.count("/v1/chat/completions"), 1u);

    direct.close();
    EXPECT_THROW(direct.request("POST", "/chat/completions", a), TransportError);
    EXPECT_THROW(wl::make_wire_line().request("GET", "/relative"), TransportError);
}
