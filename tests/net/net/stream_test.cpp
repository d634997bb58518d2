#include "net_fixture.h"

#include <atomic>
#include <chrono>

using namespace zephra;
using namespace zephra::test;
using namespace std::chrono_literals;

namespace {

struct StreamPost : NetFixture {
    std::vector<std::string> chunks;
    ChunkSink sink() {
        return [this](const std::string& c) { chunks.push_back(c); };
    }
    std::string joined() const {
        std::string s;
        for (const auto& c : chunks) s += c;
        return s;
    }
    AuthError stream_error(const std::string& path, RequestOptions o) {
        try {
            net_toolbox().stream_post(path, Json{{"q", 1}}, o, sink());
        } catch (const AuthError& e) {
            return e;
        }
        ADD_FAILURE() << "no AuthError";
        return AuthError("none", -1);
    }
};

}  // namespace

TEST_F(StreamPost, ChunksArriveAsSentAndCharactersStayWhole) {
    // "é" (C3 A9) and "中" (E4 B8 AD) cut between pieces; one piece empty.
    Gate first_seen;
    Reply r = Reply::stream({"data: a\xC3", "\xA9", "", "b\xE4\xB8", "\xAD\n"});
    r.gates = {nullptr, &first_seen};
    fake.on("POST", "/s", {r});
    fake.start();
    net_toolbox().stream_post("/s", Json{{"q", 1}}, opts(), [&](const std::string& c) {
        if (chunks.empty()) {
            // The server has not gone on: this piece came before the rest.
            EXPECT_LT(fake.pieces_sent(), 2);
            first_seen.open();
        }
        chunks.push_back(c);
    });
    EXPECT_EQ(joined(), "data: aéb中\n");
    for (const auto& c : chunks) EXPECT_FALSE(c.empty());
    EXPECT_EQ(chunks.front(), "data: a");
    // The body went out in the envelope, as for the other verbs.
    EXPECT_EQ(fake.requests()[0].json()["payload"], "enc:{\"q\":1}");
}

TEST_F(StreamPost, EmptyBodiesYieldNothing) {
    fake.on("POST", "/204", {Reply::with_status(204)});
    fake.on("POST", "/200", {Reply::stream({})});
    fake.start();
    net_toolbox().stream_post("/204", std::nullopt, opts(), sink());
    net_toolbox().stream_post("/200", std::nullopt, opts(), sink());
    EXPECT_TRUE(chunks.empty());
}

TEST_F(StreamPost, RedirectIsAnErrorNotAnEmptySuccess) {
    Reply r = Reply::with_status(302, "moved");
    r.headers = {{"Location", "/other"}};
    fake.on("POST", "/s", {r});
    fake.start();
    AuthError e = stream_error("/s", opts());
    EXPECT_EQ(e.status, 302);
    EXPECT_EQ(std::string(e.what()), "302 error");
    EXPECT_TRUE(chunks.empty());
    EXPECT_EQ(fake.count("/other"), 0u);
}

TEST_F(StreamPost, StatusRetriesThenSuccess) {
    fake.on("POST", "/s", {Reply::with_status(503), Reply::with_status(503), Reply::stream({"ok"})});
    fake.start();
    net_toolbox().stream_post("/s", Json{{"q", 1}}, opts(), sink());
    EXPECT_EQ(joined(), "ok");
    EXPECT_EQ(sleeps, (std::vector<int>{1, 2}));
    const std::string u = fake.url() + "/s";
    EXPECT_EQ(net_lines(), (std::vector<std::string>{
                               "[NetToolbox] Stream retry (1/3): POST " + u + " status=503, delay=1s",
                               "[NetToolbox] Stream retry (2/3): POST " + u + " status=503, delay=2s",
                           }));
    auto reqs = fake.requests();
    EXPECT_EQ(reqs[0].body, reqs[2].body);
}

TEST_F(StreamPost, StatusGiveUpAndRateLimit) {
    fake.on("POST", "/503", {Reply::with_status(503)});
    fake.on("POST", "/429", {Reply::json(429, {{"code", 1}})});
    fake.start();
    AuthError e = stream_error("/503", opts());
    EXPECT_EQ(e.status, 503);
    EXPECT_EQ(std::string(e.what()), "503 error");
    EXPECT_EQ(sleeps, (std::vector<int>{1, 2, 3}));
    auto lines = net_lines();
    const std::string u = fake.url() + "/503";
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[3], "[NetToolbox] Stream max retries exceeded: POST " + u + " status=503");
    EXPECT_EQ(lines[4], "[NetToolbox] Stream request failed: POST " + u + " status=503 body={\"detail\": \"\"}");

    sleeps.clear();
    RequestOptions o = opts();
    o.no_retry = true;
    language = "zh";
    e = stream_error("/429", o);
    EXPECT_EQ(e.status, 429);
    EXPECT_EQ(std::string(e.what()), "使用已达到额度上限。如需继续使用，请联系客服。");
    EXPECT_TRUE(sleeps.empty());
}

TEST_F(StreamPost, OtherClientErrorsAtOnce) {
    fake.on("POST", "/s", {Reply::json(404, {{"code", 7}})});
    fake.start();
    AuthError e = stream_error("/s", opts());
    EXPECT_EQ(std::string(e.what()), "7 error");
    EXPECT_EQ(e.status, 404);
    EXPECT_EQ(*e.data, Json({{"code", 7}}));
    EXPECT_EQ(fake.count("/s"), 1u);
}

TEST_F(StreamPost, RefreshOnceAfter401) {
    fake.on("POST", "/s", {Reply::with_status(401), Reply::stream({"x"})});
    fake.on("POST", "/s2", {Reply::with_status(401)});
    fake.start();
    refresh_answers = {"tok-9", "tok-10"};
    net_toolbox().stream_post("/s", std::nullopt, opts(), sink());
    EXPECT_EQ(joined(), "x");
    EXPECT_EQ(fake.requests()[1].header("authorization"), "Bearer tok-9");
    refreshes = 0;
    AuthError e = stream_error("/s2", opts());
    EXPECT_EQ(e.status, 401);
    EXPECT_EQ(refreshes, 1);
}

TEST_F(StreamPost, ConnectErrorOnEveryAttempt) {
    RequestOptions o;
    o.base_url = "http://127.0.0.1:9";
    AuthError e = stream_error("/s", o);
    EXPECT_EQ(std::string(e.what()), "Could not reach the server. Check your connection and try again.");
    EXPECT_EQ(e.status, 0);
    EXPECT_EQ(sleeps, (std::vector<int>{1, 2, 3}));
    auto lines = net_lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].rfind("[NetToolbox] Stream retry (1/3): POST http://127.0.0.1:9/s error=", 0), 0u);
    EXPECT_EQ(lines[3].rfind("[NetToolbox] Stream max retries exceeded (network): POST http://127.0.0.1:9/s ", 0), 0u);
}

TEST_F(StreamPost, DropBeforeAnyTextIsRetried) {
    Reply dropped = Reply::stream({});
    dropped.drop = true;
    fake.on("POST", "/s", {dropped, Reply::stream({"whole"})});
    fake.start();
    net_toolbox().stream_post("/s", std::nullopt, opts(), sink());
    EXPECT_EQ(joined(), "whole");
    EXPECT_EQ(sleeps, std::vector<int>{1});
}

TEST_F(StreamPost, DropAfterTextIsNotReplayed) {
    Reply dropped = Reply::stream({"data: one\n", "data: tw"});
    dropped.drop = true;
    fake.on("POST", "/s", {dropped, Reply::stream({"data: one\ndata: two\n"})});
    fake.start();
    AuthError e = stream_error("/s", opts());
    EXPECT_EQ(std::string(e.what()), "Could not reach the server. Check your connection and try again.");
    EXPECT_EQ(e.status, 0);
    EXPECT_EQ(joined(), "data: one\ndata: tw");
    EXPECT_EQ(fake.count("/s"), 1u);
    EXPECT_TRUE(sleeps.empty());
}

TEST_F(StreamPost, StoppingEarlyClosesTheConnection) {
    Reply r = Reply::stream({"first"});
    r.hold_open = true;
    fake.on("POST", "/s", {r});
    fake.start();
    std::atomic<bool> stop{false};
    net_toolbox().stream_post(
        "/s", std::nullopt, opts(),
        [&](const std::string& c) {
            chunks.push_back(c);
            stop = true;
        },
        [&] { return stop.load(); });
    EXPECT_EQ(chunks, std::vector<std::string>{"first"});
    EXPECT_TRUE(fake.wait_disconnects(1));
    EXPECT_EQ(fake.count("/s"), 1u);
    EXPECT_TRUE(net_lines().empty());
}

TEST_F(StreamPost, IdleReadLimitEndsAStalledStream) {
    Reply r = Reply::stream({"a", "b"});
    r.chunk_delay = 1500ms;
    fake.on("POST", "/s", {r});
    fake.start();
    RequestOptions o = opts();
    o.timeout = Timeout(5.0, 0.5, 5.0, 5.0);
    o.no_retry = true;
    try {
        net_toolbox().stream_post("/s", std::nullopt, o, sink());
        FAIL();
    } catch (const AuthError& e) {
        EXPECT_EQ(std::string(e.what()), "Could not reach the server. Check your connection and try again.");
        ASSERT_TRUE(cause_of(e));
        try {
            std::rethrow_exception(cause_of(e));
        } catch (const TransportError& t) {
            EXPECT_EQ(t.kind(), TransportError::Kind::ReadTimeout);
        }
    }
}

// A stop that comes between attempts ends the call there, quietly, as a stop
// during the reading does: no further request goes out.
TEST_F(StreamPost, StopBetweenAttemptsSendsNothingMore) {
    enum class StopAt { BeforeCall, DuringWait, DuringRefresh, WhileJudging };
    struct Case {
        const char* name;
        Reply first;
        StopAt at;
        size_t requests;
        std::vector<int> sleeps;
        size_t log_lines;
    };
    Reply dropped = Reply::stream({});
    dropped.drop = true;
    const std::vector<Case> cases = {
        {"stop before the call", Reply::with_status(503), StopAt::BeforeCall, 0, {}, 0},
        {"503, stop during the wait", Reply::with_status(503), StopAt::DuringWait, 1, {1}, 1},
        {"drop before text, stop during the wait", dropped, StopAt::DuringWait, 1, {1}, 1},
        {"401, stop during the token refresh", Reply::with_status(401), StopAt::DuringRefresh, 1, {}, 0},
        {"429, stop while the reply is judged", Reply::with_status(429), StopAt::WhileJudging, 1, {}, 0},
    };
    fake.start();
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::string path = "/s" + std::to_string(i);
        fake.on("POST", path, {c.first, Reply::stream({"late"})});
        chunks.clear();
        sleeps.clear();
        const size_t lines_before = net_lines().size();
        bool stop = c.at == StopAt::BeforeCall;
        bool sleeper_could_wake = false;
        auto& h = net_hooks();
        h.sleep = [&](int s, const StopCheck& check) {
            sleeps.push_back(s);
            if (c.at == StopAt::DuringWait) stop = true;
            sleeper_could_wake = check && check();
        };
        refresh_answers = {"tok-2"};
        h.refresh_token = [&] {
            if (c.at == StopAt::DuringRefresh) stop = true;
            return std::string("tok-2");
        };
        h.tr = [&](const std::string& key) {
            if (c.at == StopAt::WhileJudging) stop = true;
            return key;
        };
        net_toolbox().stream_post(path, Json{{"q", 1}}, opts(), sink(), [&] { return stop; });
        EXPECT_EQ(fake.count(path), c.requests);
        EXPECT_EQ(sleeps, c.sleeps);
        EXPECT_EQ(sleeper_could_wake, c.at == StopAt::DuringWait);
        EXPECT_TRUE(chunks.empty());
        EXPECT_EQ(net_lines().size() - lines_before, c.log_lines);
    }
}

// The default sleeper asks the stop check while it waits and returns as soon
// as it answers true (3 asks here, where a full wait would ask about 150 times).
TEST_F(StreamPost, DefaultSleeperWakesOnStop) {
    reset_net_hooks();
    int asks = 0;
    net_hooks().sleep(3, [&] { return ++asks >= 3; });
    EXPECT_EQ(asks, 3);
    asks = 0;
    net_hooks().sleep(0, [&] { return ++asks > 0; });
    EXPECT_EQ(asks, 0);
}
