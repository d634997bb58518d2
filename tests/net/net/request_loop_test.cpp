#include "net_fixture.h"

#include "app/net/net_transport.h"
#include "app/net/private/net_toolbox_p.h"
#include "app/diag/version.h"
#include "app/net/wire_settings.h"

#include <chrono>

using namespace zephra;
using namespace zephra::test;
using namespace std::chrono_literals;

namespace {

struct RequestLoop : NetFixture {};

AuthError catch_auth(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const AuthError& e) {
        return e;
    }
    ADD_FAILURE() << "no AuthError";
    return AuthError("none", -1);
}

}  // namespace

TEST_F(RequestLoop, GetUnwrapsDataAndSendsTheStandardHeaders) {
    fake.on("GET", "/api/v1/thing", {Reply::envelope({{"id", 7}})});
    fake.start();
    RequestOptions o = opts();
    o.base_url = fake.url() + "//";  // trailing slashes are dropped before the path
    Json data = net_toolbox().get("/api/v1/thing", o);
    EXPECT_EQ(data, Json({{"id", 7}}));
    auto reqs = fake.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].path, "/api/v1/thing");
    EXPECT_EQ(reqs[0].header("content-type"), "application/json");
    EXPECT_EQ(reqs[0].header("agent-server-version"), app_version());
    EXPECT_EQ(reqs[0].header("authorization"), "Bearer tok-1");
    EXPECT_TRUE(reqs[0].body.empty());
    EXPECT_TRUE(net_lines().empty());
}

TEST_F(RequestLoop, EngineDefaults) {
    NetToolbox& e = net_toolbox();
    EXPECT_EQ(e.base_url(), BUILD_CONFIG.api_base_url);
    EXPECT_EQ(e.max_retries(), 3);
    EXPECT_EQ(e.default_timeout(), Timeout(10.0));
    EXPECT_EQ(e.default_headers().size(), 2u);
    NetToolbox::Config c;
    c.timeout = Timeout(99.0);
    EXPECT_EQ(&NetToolbox::get_instance(c), &e);
    EXPECT_EQ(e.default_timeout(), Timeout(10.0));
}

TEST_F(RequestLoop, HeadersWithoutTokenOrWithNoAuth) {
    fake.on("GET", "/a", {Reply::envelope(1)});
    fake.start();
    token = "";
    RequestOptions o = opts();
    o.headers = Headers{{"Authorization", "Bearer mine"}, {"Content-Type", "text/x"}};
    net_toolbox().get("/a", o);
    EXPECT_EQ(net_lines(), std::vector<std::string>{"[NetToolbox] Failed to get access token"});
    auto r = fake.requests().back();
    EXPECT_EQ(r.header("authorization"), "Bearer mine");
    EXPECT_EQ(r.header("content-type"), "text/x");

    token = "tok-2";
    o = opts();
    o.no_auth = true;
    net_toolbox().get("/a", o);
    EXPECT_EQ(fake.requests().back().header("authorization"), "");
    EXPECT_EQ(net_lines().size(), 1u);
}

TEST_F(RequestLoop, JsonBodiesAreEncryptedOnceAndOtherBodiesGoAsTheyAre) {
    fake.on("POST", "/p", {Reply::envelope(nullptr)});
    fake.start();
    struct Case {
        Json body;
        std::optional<bool> encrypt;
        bool wrapped;
    } cases[] = {
        {Json{{"b", 1}, {"a", "é"}}, std::nullopt, true},
        {Json{{"b", 1}}, false, false},
        {Json::array({1, 2}), std::nullopt, false},
        {Json{{"payload", "x"}}, std::nullopt, false},
        {Json{{"encrypted", "x"}}, true, false},
    };
    for (const auto& c : cases) {
        RequestOptions o = opts();
        o.encrypt_request = c.encrypt;
        net_toolbox().post("/p", c.body, o);
        Json sent = fake.requests().back().json();
        if (c.wrapped) {
            ASSERT_TRUE(sent.is_object());
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent["payload"], "enc:" + c.body.dump());
        } else {
            EXPECT_EQ(sent, c.body);
        }
    }
}

TEST_F(RequestLoop, MultipartUploadHasNoJsonContentTypeAndNoEnvelope) {
    fake.on("POST", "/up", {Reply::envelope({{"url", "u"}})});
    fake.start();
    std::vector<FilePart> files{{"file", "a.png", std::string("\x89PNG\0x", 6), "image/png"}};
    net_toolbox().post("/up", std::nullopt, opts(), files);
    auto r = fake.requests().back();
    EXPECT_EQ(r.header("content-type").rfind("multipart/form-data; boundary=", 0), 0u);
    ASSERT_EQ(r.files.size(), 1u);
    EXPECT_EQ(r.files[0].name, "file");
    EXPECT_EQ(r.files[0].filename, "a.png");
    EXPECT_EQ(r.files[0].content_type, "image/png");
    EXPECT_EQ(r.files[0].content, std::string("\x89PNG\0x", 6));
}

TEST_F(RequestLoop, RetriesAfterStatusWithTheSameBodyAndExactLines) {
    fake.on("POST", "/r", {Reply::with_status(503), Reply::with_status(503), Reply::envelope({{"ok", true}})});
    fake.start();
    Json data = net_toolbox().post("/r", Json{{"q", "x"}}, opts());
    EXPECT_EQ(data, Json({{"ok", true}}));
    EXPECT_EQ(sleeps, (std::vector<int>{1, 2}));
    auto reqs = fake.requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].body, reqs[1].body);
    EXPECT_EQ(reqs[1].body, reqs[2].body);
    const std::string u = fake.url() + "/r";
    EXPECT_EQ(net_lines(), (std::vector<std::string>{
                               "[NetToolbox] Request failed: POST " + u + " status=503 request_id=- body={\"detail\": \"\"}",
                               "[NetToolbox] Retrying (1/3): status=503, delay=1s",
                               "[NetToolbox] Request failed: POST " + u + " status=503 request_id=- body={\"detail\": \"\"}",
                               "[NetToolbox] Retrying (2/3): status=503, delay=2s",
                           }));
}

TEST_F(RequestLoop, GivesUpAfterThreeStatusRetries) {
    fake.on("GET", "/r", {Reply::with_status(503)});
    fake.start();
    AuthError e = catch_auth([&] { net_toolbox().get("/r", opts()); });
    EXPECT_EQ(std::string(e.what()), "503 error");
    EXPECT_EQ(e.status, 503);
    EXPECT_EQ(e.name, "AuthError");
    EXPECT_EQ(sleeps, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(fake.count("/r"), 4u);
    auto lines = net_lines();
    ASSERT_EQ(lines.size(), 4u + 3u + 2u);
    const std::string u = fake.url() + "/r";
    EXPECT_EQ(lines[7], "[NetToolbox] Max retries exceeded: GET " + u + " status=503");
    EXPECT_EQ(lines[8], "[net_toolbox] GET " + u + " 503 error");
}

TEST_F(RequestLoop, RateLimitCopyInBothLanguages) {
    fake.on("GET", "/r", {Reply::json(429, {{"code", 99}})});
    fake.start();
    for (const char* lang : {"en", "zh"}) {
        language = lang;
        sleeps.clear();
        AuthError e = catch_auth([&] { net_toolbox().get("/r", opts()); });
        EXPECT_EQ(e.status, 429);
        EXPECT_EQ(std::string(e.what()), rate_limit_user_message());
        EXPECT_TRUE(is_rate_limit_user_message("  " + std::string(e.what()) + "\n"));
        EXPECT_EQ(sleeps, (std::vector<int>{1, 2, 3}));
    }
    language = "zh";
    EXPECT_EQ(rate_limit_user_message(), "使用已达到额度上限。如需继续使用，请联系客服。");
    EXPECT_FALSE(is_rate_limit_user_message(
        "You have reached your usage quota. To continue using Zephra, please contact customer support."));
    EXPECT_FALSE(is_rate_limit_user_message(""));
    for (const auto& l : net_lines()) EXPECT_EQ(l.find("[net_toolbox]"), std::string::npos) << l;
}

TEST_F(RequestLoop, StatusAndTransportRetriesShareOneCounter) {
    // 503, then a reply slower than the read limit, then success.
    Reply slow = Reply::envelope(1);
    slow.delay = 1500ms;
    fake.on("GET", "/r", {Reply::with_status(503), slow, Reply::envelope({{"n", 3}})});
    fake.start();
    RequestOptions o = opts();
    o.timeout = Timeout(2.0, 0.5, 2.0, 2.0);
    EXPECT_EQ(net_toolbox().get("/r", o), Json({{"n", 3}}));
    EXPECT_EQ(sleeps, (std::vector<int>{1, 2}));
    auto lines = net_lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], "[NetToolbox] Retrying (1/3): status=503, delay=1s");
    EXPECT_EQ(lines[2].rfind("[NetToolbox] Retrying (2/3): error=", 0), 0u) << lines[2];
}

TEST_F(RequestLoop, ConnectErrorOnEveryAttempt) {
    RequestOptions o;
    o.base_url = "http://127.0.0.1:9";
    try {
        net_toolbox().get("/x", o);
        FAIL();
    } catch (const AuthError& e) {
        EXPECT_EQ(std::string(e.what()), "Could not reach the server. Check your connection and try again.");
        EXPECT_EQ(e.status, 0);
        EXPECT_FALSE(e.data.has_value());
        try {
            std::rethrow_exception(cause_of(e));
        } catch (const TransportError& t) {
            EXPECT_EQ(t.kind(), TransportError::Kind::ConnectError);
        }
    }
    EXPECT_EQ(sleeps, (std::vector<int>{1, 2, 3}));
    auto lines = net_lines();
    ASSERT_EQ(lines.size(), 4u);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(lines[i].rfind("[NetToolbox] Retrying (" + std::to_string(i + 1) + "/3): error=", 0), 0u);
    EXPECT_EQ(lines[3].rfind("[NetToolbox] Max retries exceeded (network): GET http://127.0.0.1:9/x ", 0), 0u);
}

TEST_F(RequestLoop, NoRetryAndRetryCaps) {
    fake.on("GET", "/r", {Reply::with_status(503)});
    fake.start();
    struct Case {
        bool no_retry;
        std::optional<int> max;
        std::vector<int> sleeps;
        size_t lines;
    } cases[] = {
        {true, std::nullopt, {}, 2},   // failed-reply, server-error
        {false, 0, {}, 3},             // + give-up
        {false, 1, {1}, 5},            // failed, retry, failed, give-up, server-error
    };
    for (const auto& c : cases) {
        sleeps.clear();
        LogCapture local;
        RequestOptions o = opts();
        o.no_retry = c.no_retry;
        o.max_retries = c.max;
        AuthError e = catch_auth([&] { net_toolbox().get("/r", o); });
        EXPECT_EQ(e.status, 503);
        EXPECT_EQ(sleeps, c.sleeps);
        EXPECT_EQ(local.texts("app.net_toolbox").size(), c.lines);
    }
    // no_retry with a connect error: no line at all.
    LogCapture local;
    RequestOptions o;
    o.base_url = "http://127.0.0.1:9";
    o.no_retry = true;
    AuthError e = catch_auth([&] { net_toolbox().get("/x", o); });
    EXPECT_EQ(std::string(e.what()), "Could not reach the server. Check your connection and try again.");
    EXPECT_TRUE(local.texts("app.net_toolbox").empty());
}

TEST_F(RequestLoop, OneTokenRefreshAfter401) {
    fake.on("GET", "/r", {Reply::with_status(401), Reply::envelope("fine")});
    fake.start();
    refresh_answers = {"tok-new"};
    RequestOptions o = opts();
    SendResult r = _send(net_toolbox(), "GET", "/r", o);
    EXPECT_EQ(std::get<Json>(r), Json("fine"));
    EXPECT_EQ(refreshes, 1);
    ASSERT_TRUE(o.headers.has_value());
    EXPECT_EQ(o.headers->at("Authorization"), "Bearer tok-new");
    auto reqs = fake.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].header("authorization"), "Bearer tok-new");
    EXPECT_EQ(net_lines().size(), 1u);
    EXPECT_TRUE(sleeps.empty());
}

TEST_F(RequestLoop, RefreshFailsOrIsSpent) {
    fake.on("GET", "/empty", {Reply::with_status(401)});
    fake.on("GET", "/twice", {Reply::with_status(401)});
    fake.on("GET", "/after503", {Reply::with_status(503), Reply::with_status(401), Reply::envelope(5)});
    fake.start();
    AuthError e = catch_auth([&] { net_toolbox().get("/empty", opts()); });
    EXPECT_EQ(e.status, 401);
    EXPECT_EQ(std::string(e.what()), "401 error");
    EXPECT_EQ(fake.count("/empty"), 1u);

    refresh_answers = {"t2", "t3"};
    refreshes = 0;
    e = catch_auth([&] { net_toolbox().get("/twice", opts()); });
    EXPECT_EQ(e.status, 401);
    EXPECT_EQ(refreshes, 1);
    EXPECT_EQ(fake.count("/twice"), 2u);

    refresh_answers = {"t4"};
    EXPECT_EQ(net_toolbox().get("/after503", opts()), Json(5));
}

TEST_F(RequestLoop, RawRepliesAndRedirects) {
    fake.on("GET", "/404", {Reply::json(404, {{"code", 7}})});
    Reply redirect = Reply::with_status(302);
    redirect.headers = {{"Location", "/elsewhere"}};
    fake.on("GET", "/302", {redirect});
    fake.start();

    RequestOptions o = opts();
    o.raw_response = true;
    o.raise_on_http_error = false;
    SendResult r = _send(net_toolbox(), "GET", "/404", o);
    ASSERT_TRUE(std::holds_alternative<HttpReply>(r));
    EXPECT_EQ(std::get<HttpReply>(r).status, 404);
    EXPECT_TRUE(net_lines().empty());

    o = opts();
    o.raw_response = true;
    AuthError e = catch_auth([&] { _send(net_toolbox(), "GET", "/404", o); });
    EXPECT_EQ(std::string(e.what()), "7 error");
    EXPECT_EQ(e.status, 404);
    EXPECT_EQ(*e.data, Json({{"code", 7}}));

    e = catch_auth([&] { net_toolbox().get("/302", opts()); });
    EXPECT_EQ(e.status, 302);
    EXPECT_EQ(fake.count("/elsewhere"), 0u);
    auto lines = net_lines();
    EXPECT_EQ(lines.back(), "[net_toolbox] GET " + fake.url() + "/302 302 error");
}

TEST_F(RequestLoop, RequestIdInTheFailedReplyLine) {
    Reply r = Reply::json(404, {{"code", 7}});
    r.headers = {{"x-request-id", "rq-42"}};
    fake.on("GET", "/x", {r});
    fake.start();
    catch_auth([&] { net_toolbox().get("/x", opts()); });
    EXPECT_EQ(net_lines(), std::vector<std::string>{"[NetToolbox] Request failed: GET " + fake.url() +
                                                    "/x status=404 request_id=rq-42 body={\"code\": 7}"});
}

TEST_F(RequestLoop, EnvelopeCodeFailureIsNotRetried) {
    fake.on("GET", "/x", {Reply::envelope(nullptr, 5)});
    fake.start();
    AuthError e = catch_auth([&] { net_toolbox().get("/x", opts()); });
    EXPECT_EQ(std::string(e.what()), "5 error");
    EXPECT_EQ(e.status, 200);
    EXPECT_EQ(fake.count("/x"), 1u);
    EXPECT_TRUE(net_lines().empty());
}

TEST_F(RequestLoop, TamperedEncryptedReplyIsAnAuthError) {
    fake.on("GET", "/x", {Reply::json(200, {{"payload", "garbled"}})});
    fake.start();
    AuthError e = catch_auth([&] { net_toolbox().get("/x", opts()); });
    EXPECT_EQ(std::string(e.what()), "The server's reply could not be read. Please try again.");
    EXPECT_EQ(e.status, 200);
}

TEST_F(RequestLoop, EncryptedReplyIsOpenedBeforeUnwrapping) {
    fake.on("GET", "/x", {Reply::json(200, {{"payload", "enc:{\"code\":0,\"data\":[1,2]}"}})});
    fake.start();
    EXPECT_EQ(net_toolbox().get("/x", opts()), Json::array({1, 2}));
}

TEST_F(RequestLoop, AbsoluteUrlsAndCapitalSchemes) {
    fake.on("GET", "/x", {Reply::envelope(1)});
    fake.start();
    RequestOptions o;
    o.base_url = "http://127.0.0.1:9";
    EXPECT_EQ(net_toolbox().get(fake.url() + "/x", o), Json(1));
    EXPECT_EQ(full_url("HTTP://h/x", o), "http://127.0.0.1:9HTTP://h/x");
    RequestOptions blank;
    blank.base_url = "  ";
    EXPECT_EQ(full_url("/x", blank), BUILD_CONFIG.api_base_url + "/x");
}

// The one test that waits for real: the default sleeper.
TEST_F(RequestLoop, DefaultSleeperWaitsBeforeARetry) {
    fake.on("GET", "/r", {Reply::with_status(502), Reply::envelope(1)});
    fake.start();
    reset_net_hooks();
    net_hooks().access_token = [] { return std::string("t"); };
    EXPECT_EQ(net_toolbox().get("/r", opts()), Json(1));
    EXPECT_EQ(fake.count("/r"), 2u);
}
