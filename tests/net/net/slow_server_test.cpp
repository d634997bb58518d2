// A server that keeps a call alive with a byte now and then: the phase
// limits never fire, so the whole call and a stream's lines have limits of
// their own.
#include "net_fixture.h"

#include <future>

using namespace zephra;
using namespace zephra::test;
using namespace std::chrono_literals;

namespace {

// A body sent one byte every 100 ms, far longer than the limits below.
Reply trickle(const std::string& content_type) {
    Reply r;
    r.content_type = content_type;
    for (int i = 0; i < 100; ++i) r.chunks.push_back(i == 0 ? "{" : " ");
    r.chunk_delay = 100ms;
    return r;
}

struct SlowServer : NetFixture {
    RequestOptions short_limits() {
        RequestOptions o = opts();
        o.timeout = Timeout(0.3);  // whole call: 0.3 + 0.3 + 2 x 0.3
        o.no_retry = true;
        return o;
    }
};

}  // namespace

TEST_F(SlowServer, ACallEndsAtItsOverallDeadlineWithTheUsualError) {
    fake.on("GET", "/slow", {trickle("application/json")});
    fake.start();
    try {
        net_toolbox().get("/slow", short_limits());
        ADD_FAILURE() << "no error";
    } catch (const AuthError& e) {
        EXPECT_EQ(e.status, 0);
        try {
            std::rethrow_exception(cause_of(e));
        } catch (const TransportError& t) {
            EXPECT_EQ(t.kind(), TransportError::Kind::ReadTimeout);
        }
    }
    EXPECT_LT(fake.pieces_sent(), 100);
}

// One byte a second, and retries allowed: the attempts share the call's
// limit (1.5 + 1.5 + 2 x 1.5 s), so the first attempt, cut off there, is the
// last, and the call fails with the usual text instead of starting three
// more attempts of six seconds each.
TEST_F(SlowServer, RetriesShareTheCallsLimitAndTheCallFailsAsUnreachable) {
    Reply slow = trickle("application/json");
    slow.chunk_delay = 1s;
    fake.on("GET", "/slow", {slow, slow, slow, slow});
    fake.start();
    RequestOptions o = opts();
    o.timeout = Timeout(1.5);
    auto call = std::async(std::launch::async, [&]() -> std::string {
        try {
            net_toolbox().get("/slow", o);
        } catch (const AuthError& e) {
            EXPECT_EQ(e.status, 0);
            return e.what();
        }
        return "no error";
    });
    ASSERT_EQ(call.wait_for(90s), std::future_status::ready) << "the call did not end";
    EXPECT_EQ(call.get(), zephra::tr("error.network"));
    EXPECT_EQ(fake.requests().size(), 1u);
    EXPECT_TRUE(sleeps.empty());
    EXPECT_LT(fake.pieces_sent(), 100);
    bool logged = false;
    for (const auto& line : net_lines()) logged = logged || line.find("Call time-out reached (network): GET") != std::string::npos;
    EXPECT_TRUE(logged);
}

TEST_F(SlowServer, AStreamThatCompletesNoLineEndsAtItsStallLimit) {
    fake.on("POST", "/stream", {trickle("text/event-stream")});
    fake.start();
    std::string got;
    try {
        net_toolbox().stream_post("/stream", Json::object(), short_limits(),
                                  [&](const std::string& chunk) { got += chunk; });
        ADD_FAILURE() << "no error";
    } catch (const AuthError& e) {
        try {
            std::rethrow_exception(cause_of(e));
        } catch (const TransportError& t) {
            EXPECT_EQ(t.kind(), TransportError::Kind::ReadTimeout);
            EXPECT_EQ(std::string(t.what()), "the stream completed no line for 0.6 s");
        }
    }
    EXPECT_LT(fake.pieces_sent(), 100);
}
