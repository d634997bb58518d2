// Only this user's programs may call the MCP endpoint: a process of another
// local user (a child of the test switched to an unused uid) gets 403 with
// the JSON-RPC error, decided from the connection before the body is read;
// the same request from this user reaches the tool (which, with no window
// here, answers the not-running record).

#include <gtest/gtest.h>

#include "app/mcp/life_cycle.h"
#include "app/mcp/protocol.h"
#include "app/mcp/server.h"
#include "support/browser_stub.h"
#include "support/other_user.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace zephra::mcp {
namespace {

std::string caller_request(int port, const std::string& body) {
    return "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nContent-Type: application/json\r\nAccept: application/json, text/event-stream\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
}

// The same bytes from this process: every byte until the server closes.
std::string exchange_as_this_user(int port, const std::string& bytes) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {};
    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    std::string out;
    char buf[16384];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0) break;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

std::string body_of(const std::string& reply) {
    const auto at = reply.find("\r\n\r\n");
    return at == std::string::npos ? std::string() : reply.substr(at + 4);
}

struct CallerOwnerTest : ::testing::Test {
    int port = 0;

    void SetUp() override {
        if (const auto why = test::other_user_unavailable()) GTEST_SKIP() << *why;
        port = test::free_loopback_port();
        set_mcp_port_for_tests(port);
        start_mcp_server();
        for (int i = 0; i < 500 && !mcp_server_running(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(mcp_server_running());
    }
    void TearDown() override {
        stop_mcp_server();
        for (int i = 0; i < 500 && mcp_server_running(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        set_mcp_port_for_tests(0);
    }
};

TEST_F(CallerOwnerTest, AnotherUsersTaskIsRefusedAndThisUsersStarts) {
    const std::string call =
        R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"run_gui_task","arguments":{"task":"run id -u and show me the result"}}})";
    const std::string refusal =
        "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32600,\"message\":\"Forbidden: Caller not allowed\"}}";

    // The whole request at once, and one whose body comes after the
    // server's read limit (IDLE_WAIT_SECONDS): a server that waited for the
    // body would answer 400; the refusal comes from the connection alone.
    for (const int delay_ms : {0, 1500}) {
        SCOPED_TRACE(delay_ms);
        const auto other = test::exchange_as_other_user(port, caller_request(port, call), call, delay_ms);
        ASSERT_TRUE(other.connected) << other.error;
        EXPECT_EQ(other.reply.rfind("HTTP/1.1 403", 0), 0u) << other.reply;
        EXPECT_NE(other.reply.find("Content-Type: application/json"), std::string::npos);
        EXPECT_EQ(body_of(other.reply), refusal);
    }
    // The health probe tells another user nothing either.
    const auto probe = test::exchange_as_other_user(
        port, "GET /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(probe.reply.rfind("HTTP/1.1 403", 0), 0u) << probe.reply;

    const std::string mine = exchange_as_this_user(port, caller_request(port, call) + call);
    ASSERT_EQ(mine.rfind("HTTP/1.1 200", 0), 0u) << mine;
    const Json answer = Json::parse(body_of(mine));
    const Json record = Json::parse(answer["result"]["content"][0]["text"].get<std::string>());
    EXPECT_EQ(record, _err("Zephra is not running. Please open the app, log in, then retry."));
}

}  // namespace
}  // namespace zephra::mcp
