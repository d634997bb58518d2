// Slow senders against the MCP endpoint: connections that send their
// request head a byte at a time. Another user's (a child of the test
// switched to an unused uid), more of them than the endpoint has workers,
// are refused as soon as they connect, before their head is in, and this
// user's tools/list is answered meanwhile; this user's own are closed once
// the head's deadline has passed, long before their head would be complete.

#include <gtest/gtest.h>

#include <httplib.h>

#include "app/mcp/life_cycle.h"
#include "app/mcp/server.h"
#include "support/browser_stub.h"
#include "support/other_user.h"


#include <chrono>
#include <thread>

namespace zephra::mcp {
namespace {

bool settled(bool (*f)()) {
    for (int i = 0; i < 500; ++i) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// A request head that takes `bytes` times the gap to send: far longer than
// the head's deadline.
std::string slow_head(int port) {
    return "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nContent-Type: application/json\r\nAccept: application/json, text/event-stream\r\n"
           "Content-Length: 46\r\n\r\n";
}

struct SlowSendersTest : ::testing::Test {
    int port = 0;
    void SetUp() override {
        port = test::free_loopback_port();
        set_mcp_port_for_tests(port);
        start_mcp_server();
        ASSERT_TRUE(settled([] { return mcp_server_running(); }));
    }
    void TearDown() override {
        stop_mcp_server();
        settled([] { return !mcp_server_thread_alive(); });
        set_mcp_port_for_tests(0);
    }
    // This user's tools/list, with a generous limit of its own.
    bool tools_listed() const {
        httplib::Client c("127.0.0.1", port);
        c.set_connection_timeout(std::chrono::seconds(5));
        c.set_read_timeout(std::chrono::seconds(5));
        auto r = c.Post("/mcp", {{"Accept", "application/json, text/event-stream"}},
                        R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", "application/json");
        return r && r->status == 200 && r->body.find("run_gui_task") != std::string::npos;
    }
};

TEST_F(SlowSendersTest, AnotherUsersSlowSendersAreRefusedAtOnceAndTheUsersCallIsAnswered) {
    if (const auto why = test::other_user_unavailable()) GTEST_SKIP() << *why;
    const std::string head = slow_head(port);
    // More than the endpoint's workers: held while their heads trickle in,
    // they would leave none for the user.
    constexpr int kSenders = static_cast<int>(MAX_WORKERS) + 44;
    test::SlowSenders senders(port, kSenders, head, 250, /*as_other_user=*/true);
    EXPECT_TRUE(tools_listed());
    const auto outcomes = senders.finish();
    ASSERT_EQ(outcomes.size(), static_cast<std::size_t>(kSenders));
    for (const auto& o : outcomes) {
        ASSERT_TRUE(o.error.empty()) << o.error;
        EXPECT_TRUE(o.closed);
        EXPECT_LT(o.sent, head.size()) << "refused only after the whole head";
        EXPECT_EQ(o.reply.rfind("HTTP/1.1 403", 0), 0u) << o.reply;
        EXPECT_NE(o.reply.find("Forbidden: Caller not allowed"), std::string::npos) << o.reply;
    }
}

TEST_F(SlowSendersTest, ThisUsersSlowSendersAreClosedAtTheHeadsDeadline) {
    const std::string head = slow_head(port);
    // A few dozen suffice: the head's deadline, not the pool, ends them.
    constexpr int kSenders = 30;
    test::SlowSenders senders(port, kSenders, head, 250, /*as_other_user=*/false);
    EXPECT_TRUE(tools_listed());
    const auto outcomes = senders.finish();
    ASSERT_EQ(outcomes.size(), static_cast<std::size_t>(kSenders));
    for (const auto& o : outcomes) {
        ASSERT_TRUE(o.error.empty()) << o.error;
        EXPECT_TRUE(o.closed);
        // Each byte comes well within the wait for one read; the head as a
        // whole would take many times its deadline.
        EXPECT_LT(o.sent, head.size() / 2) << o.reply;
    }
    EXPECT_TRUE(tools_listed());
}

}  // namespace
}  // namespace zephra::mcp
