// A server that keeps a call alive with a byte now and then: the phase
// limits never fire, so the whole call and a stream's lines have limits of
// their own.
#include "net_fixture.h"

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
