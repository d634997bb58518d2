// Identity-provider requests, the refresh-token grant, session restore and
// the single-flight refresh, against a loopback fake provider.

#include "net/account/idp_fixture.h"

#include "app/account/auth_internal.h"
#include "app/net/wire_line.h"

#include <future>
#include <thread>

namespace zephra::auth {
namespace {

using test::Recorded;
using test::Reply;
using Fields = std::vector<std::pair<std::string, std::string>>;

struct AuthProvider : test::IdpFixture {};

TEST_F(AuthProvider, DiscoveryFailuresAreNotCached) {
    const std::string url = idp.url() + "/oidc/.well-known/openid-configuration";
    idp.on("GET", "/oidc/.well-known/openid-configuration",
           {Reply::with_status(404, "gone"), Reply::json(200, Json::array({1})), Reply::json(200, discovery())});
    try {
        _oidc_config(_issuer());
        FAIL();
    } catch (const BackendError& e) {
        EXPECT_EQ(std::string(e.what()), "GET " + url + " -> HTTP 404: gone");
        EXPECT_EQ(e.status_code, 404);
    }
    try {
        _oidc_config(_issuer());
        FAIL();
    } catch (const BackendError& e) {
        EXPECT_EQ(std::string(e.what()), "Unexpected response from the server.");
    }
    EXPECT_EQ(_oidc_config(_issuer()), discovery());
    EXPECT_EQ(_oidc_config(_issuer()), discovery());  // cached now
    EXPECT_EQ(idp.count("/oidc/.well-known/openid-configuration"), 3u);
}

TEST_F(AuthProvider, CancelFlagStopsOnlySignInRequests) {
    cancel_browser_login();
    const std::string url = idp.url() + "/oidc/token";
    try {
        _logto_request("POST", url, QueryParams{{"a", "b"}}, std::nullopt, /*for_login=*/true);
        FAIL();
    } catch (const BackendError& e) {
        EXPECT_EQ(std::string(e.what()), "Sign-in was cancelled.");
    }
    EXPECT_EQ(idp.count("/oidc/token"), 0u);
    EXPECT_EQ(_logto_request("POST", url, QueryParams{{"a", "b"}}).status, 404);
    EXPECT_EQ(idp.count("/oidc/token"), 1u);
}

TEST_F(AuthProvider, TransportFailureBecomesConnectionText) {
    const int port = test::free_loopback_port();
    try {
        _logto_request("GET", "http://127.0.0.1:" + std::to_string(port) + "/x");
        FAIL();
    } catch (const BackendError& e) {
        EXPECT_EQ(std::string(e.what()), "Can't reach the server. Check that you're online and try again.");
    }
}

TEST_F(AuthProvider, NoRedirectIsFollowed) {
    Reply moved = Reply::with_status(302);
    moved.headers = {{"Location", idp.url() + "/elsewhere"}};
    idp.on("GET", "/oidc/moved", {moved});
    EXPECT_EQ(_logto_request("GET", idp.url() + "/oidc/moved").status, 302);
    EXPECT_EQ(idp.count("/elsewhere"), 0u);
}

TEST_F(AuthProvider, RefreshGrantSavesNewTokenAndKeepsRefreshToken) {
    save_session("Ann", "S", jwt("S", 3600, "Ann"), "rt-old");
    const std::string fresh = jwt("S", 7200, "Ann");
    idp.on("POST", "/oidc/token", {token_reply(fresh, "", 600)});
    EXPECT_EQ(refresh_access_token(), fresh);

    const auto reqs = token_requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].header("content-type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(test::form_fields(reqs[0].body), (Fields{{"grant_type", "refresh_token"},
                                                       {"refresh_token", "rt-old"},
                                                       {"client_id", "cid"},
                                                       {"scope", "openid profile"},
                                                       {"resource", "https://api.test/api"}}));
    // Form encoding as the authorize link has it: a space is "+".
    EXPECT_NE(reqs[0].body.find("&scope=openid+profile&"), std::string::npos) << reqs[0].body;
    EXPECT_EQ(env.stored_tokens(), Json({{"access_token", fresh}, {"refresh_token", "rt-old"}}));
    const Json file = Json::parse(test::read_file(paths::SESSION_FILE()));
    EXPECT_EQ(file, Json({{"username", "Ann"}, {"user_id", "S"}, {"expires_at", env.now + 600}}));
    EXPECT_EQ(get_access_token(), fresh);
    EXPECT_EQ(paths::current_user_id(), "S");
    EXPECT_TRUE(logged("[auth] access token refreshed successfully, new refresh token updated"));
}

TEST_F(AuthProvider, RefreshFailuresChangeNothingStored) {
    save_session("Ann", "S", jwt("S"), "rt-old");
    struct Case {
        Reply reply;
        std::string line;
    };
    const std::vector<Case> cases = {
        {Reply::json(400, {{"error", "invalid_grant"}}),
         R"([auth] refresh_token rejected: HTTP 400 {"error":"invalid_grant"})"},
        {Reply::with_status(200, "<html>"), "[auth] refresh_token response is not JSON"},
        {token_reply("opaque-token"), "[auth] refresh_token response has no JWT access_token"},
    };
    for (const auto& c : cases) {
        idp.on("POST", "/oidc/token", {c.reply});
        EXPECT_EQ(refresh_access_token(), "");
        EXPECT_TRUE(logged(c.line)) << c.line;
        EXPECT_EQ(env.stored_tokens().value().value("refresh_token", ""), "rt-old");
    }
}

TEST_F(AuthProvider, RefreshRenamesAccountFolderWhenIdChanges) {
    save_session("Ann", "S", jwt("S"), "rt");
    test::write_file(paths::ROOT() / "datas" / "S" / "conversations.data", "keep");
    env.backend = [] { return BackendUser{"B", "ann", ""}; };
    idp.on("POST", "/oidc/token", {token_reply(jwt("S"), "rt2")});
    ASSERT_FALSE(refresh_access_token().empty());
    EXPECT_EQ(test::read_file(paths::ROOT() / "datas" / "B" / "conversations.data"), "keep");
    EXPECT_FALSE(std::filesystem::exists(paths::ROOT() / "datas" / "S"));
    EXPECT_EQ(paths::current_user_id(), "B");
    EXPECT_EQ(_read_session().value("user_id", ""), "B");
}

TEST_F(AuthProvider, RestoreRefreshesOpaqueTokenTwiceThenGivesUp) {
    save_session("Ann", "S", "opaque", "rt");
    idp.on("POST", "/oidc/token", {Reply::json(400, {{"error", "invalid_grant"}})});
    EXPECT_FALSE(load_session());
    EXPECT_EQ(token_requests().size(), 2u);
    EXPECT_TRUE(logged("[auth] session unusable (no JWT access_token; refresh_token=yes) — need browser re-login"));
    EXPECT_FALSE(is_logged_in());
    EXPECT_TRUE(std::filesystem::exists(paths::SESSION_FILE()));  // left for the next sign-in
}

TEST_F(AuthProvider, RestoreRefreshesExpiredJwt) {
    save_session("Ann", "S", jwt("S", -10, "Ann"), "rt");
    const std::string fresh = jwt("S", 3600, "Ann");
    idp.on("POST", "/oidc/token", {token_reply(fresh, "rt2")});
    EXPECT_TRUE(load_session());
    EXPECT_TRUE(logged("[auth] session access token expired, refreshing on load"));
    EXPECT_EQ(get_access_token(), fresh);
    EXPECT_EQ(env.stored_tokens(), Json({{"access_token", fresh}, {"refresh_token", "rt2"}}));
}

TEST_F(AuthProvider, RestoreReplacesPlaceholderIdWithBackendId) {
    save_session("user", "user", jwt("S"), "rt");
    test::write_file(paths::ROOT() / "datas" / "user" / "todos" / "a.json", "[]");
    env.backend = [] { return BackendUser{"B", "bee", ""}; };
    ASSERT_TRUE(load_session());
    EXPECT_EQ(paths::current_user_id(), "B");
    EXPECT_EQ(paths::current_username(), "bee");
    EXPECT_EQ(test::read_file(paths::ROOT() / "datas" / "B" / "todos" / "a.json"), "[]");
    EXPECT_EQ(Json::parse(test::read_file(paths::SESSION_FILE())), Json({{"username", "bee"}, {"user_id", "B"}}));
    EXPECT_TRUE(logged("[auth] repaired session identity ('user' -> 'B')"));
    EXPECT_EQ(token_requests().size(), 0u);
}

TEST_F(AuthProvider, ProactiveRefreshInsideFiveMinutes) {
    save_session("Ann", "S", jwt("S", 301, "Ann"), "rt");
    idp.on("POST", "/oidc/token", {token_reply(jwt("S", 3600, "Ann"), "rt2")});
    EXPECT_EQ(get_api_access_token(), jwt("S", 301, "Ann"));
    EXPECT_EQ(token_requests().size(), 0u);

    save_session("Ann", "S", jwt("S", 299, "Ann"), "rt");
    EXPECT_EQ(get_api_access_token(), jwt("S", 3600, "Ann"));
    EXPECT_EQ(token_requests().size(), 1u);
    EXPECT_TRUE(logged("[auth] access token expired or expiring soon, refreshing proactively"));

    // No "exp": never refreshed ahead; an opaque token is no bearer token.
    save_session("Ann", "S", test::make_jwt({{"sub", "S"}}), "rt");
    EXPECT_EQ(get_api_access_token(), test::make_jwt({{"sub", "S"}}));
    save_session("Ann", "S", "opaque", "rt");
    EXPECT_EQ(get_api_access_token(), std::nullopt);
    EXPECT_EQ(token_requests().size(), 1u);
}

TEST_F(AuthProvider, RefreshesStillWorkAfterSignInWasCancelled) {
    save_session("Ann", "S", jwt("S", 10, "Ann"), "rt");
    cancel_browser_login();
    idp.on("POST", "/oidc/token", {token_reply(jwt("S", 3600, "Ann"), "rt2")});
    EXPECT_EQ(get_api_access_token(), jwt("S", 3600, "Ann"));
    EXPECT_EQ(refresh_token_flow(), jwt("S", 3600, "Ann"));
    EXPECT_EQ(token_requests().size(), 2u);
}

// Five back-end requests rejected together share one refresh and all retry
// with its token.
TEST_F(AuthProvider, FiveConcurrent401sRefreshOnce) {
    const std::string old_tok = jwt("S", 3600, "Ann"), new_tok = jwt("S", 7200, "Ann");
    save_session("Ann", "S", old_tok, "rt");
    ASSERT_TRUE(load_session());
    idp.on("POST", "/oidc/token", [&](const Recorded&) {
        Reply r = token_reply(new_tok, "rt2");
        r.delay = std::chrono::milliseconds(100);
        return r;
    });
    test::FakeBackend backend;
    std::mutex m;
    std::condition_variable cv;
    int rejected = 0;
    backend.on("GET", "/api/v1/thing", [&](const Recorded& rec) {
        if (rec.header("authorization") == "Bearer " + new_tok) return Reply::envelope({{"ok", true}});
        std::unique_lock lock(m);
        ++rejected;
        cv.notify_all();
        cv.wait_for(lock, std::chrono::seconds(10), [&] { return rejected >= 5; });
        return Reply::json(401, {{"code", 401}, {"message", "expired"}});
    });
    backend.start();
    reset_net_hooks();
    net_hooks().sleep = [](int) {};
    std::vector<std::thread> threads;
    std::vector<Json> results(5);
    for (int i = 0; i < 5; ++i)
        threads.emplace_back([&, i] {
            RequestOptions o;
            o.base_url = backend.url();
            try {
                results[i] = net_toolbox().get("/api/v1/thing", o);
            } catch (const std::exception& e) {
                results[i] = e.what();
            }
        });
    for (auto& t : threads) t.join();
    reset_net_hooks();
    for (const auto& r : results) EXPECT_EQ(r, Json({{"ok", true}}));
    EXPECT_EQ(token_requests().size(), 1u);
    int with_new = 0;
    for (const auto& r : backend.requests()) with_new += r.header("authorization") == "Bearer " + new_tok;
    EXPECT_EQ(with_new, 5);
    EXPECT_EQ(env.stored_tokens().value().value("refresh_token", ""), "rt2");
}

// Requests that find the token about to expire share one refresh: a
// rotating refresh token is spent once.
TEST_F(AuthProvider, ConcurrentProactiveRefreshesShareOneFlight) {
    save_session("Ann", "S", jwt("S", 100, "Ann"), "rt");
    int calls = 0;
    std::mutex m;
    idp.on("POST", "/oidc/token", [&](const Recorded&) {
        std::lock_guard lock(m);
        ++calls;
        Reply r = token_reply(jwt("S", 3600 + calls, "Ann"), "rt" + std::to_string(calls + 1));
        r.delay = std::chrono::milliseconds(100);
        return r;
    });
    std::vector<std::future<std::optional<std::string>>> got;
    for (int i = 0; i < 5; ++i) got.push_back(std::async(std::launch::async, [] { return get_api_access_token(); }));
    for (auto& g : got) EXPECT_EQ(g.get(), jwt("S", 3601, "Ann"));
    EXPECT_EQ(token_requests().size(), 1u);
    EXPECT_EQ(env.stored_tokens().value().value("refresh_token", ""), "rt2");
}

// A provider whose refresh waits for the test, then answers a fixed text.
struct GatedProvider final : TokenProvider {
    test::Gate entered, release;
    std::atomic<int> calls{0};
    std::string answer;
    std::optional<std::string> get_api_access_token() override { return std::nullopt; }
    std::string refresh_api_access_token() override {
        ++calls;
        entered.open();
        release.wait();
        return answer;
    }
};

TEST_F(AuthProvider, FailedFlightGivesLeaderNothingAndWaitersCurrentToken) {
    _commit_access_token("earlier-flight");
    detail::set_memory_token("current");
    auto p = std::make_shared<GatedProvider>();
    set_token_provider(p);
    std::vector<std::string> results(5);
    std::vector<std::thread> threads;
    threads.emplace_back([&] { results[0] = refresh_token_flow(); });
    ASSERT_TRUE(p->entered.wait());
    for (int i = 1; i < 5; ++i) threads.emplace_back([&, i] { results[i] = refresh_token_flow(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    p->release.open();
    for (auto& t : threads) t.join();
    EXPECT_EQ(p->calls, 1);
    EXPECT_EQ(results, (std::vector<std::string>{"", "current", "current", "current", "current"}));
    EXPECT_TRUE(logged("[auth] refresh after 401 failed — user may need to re-login"));
}

}  // namespace
}  // namespace zephra::auth
