// Only this user's programs may call the MCP endpoint: a process of another
// local user (a child of the test switched to an unused uid) gets 403 with
// the JSON-RPC error, decided from the connection before the body is read;
// the same request from this user reaches the tool (which, with no window
// here, answers the not-running record). Both through 127.0.0.1 and, where
// the system has it, [::1], which the endpoint holds too.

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

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace zephra::mcp {
namespace {

// The endpoint's Host as a client names it when it connects to `host`.
std::string host_header(const std::string& host, int port) {
    return (host == "::1" ? "[::1]" : host) + ":" + std::to_string(port);
}

std::string caller_request(int port, const std::string& body, const std::string& host = "127.0.0.1") {
    return "POST /mcp HTTP/1.1\r\nHost: " + host_header(host, port) +
           "\r\nContent-Type: application/json\r\nAccept: application/json, text/event-stream\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
}

// The same bytes from this process: every byte until the server closes.
std::string exchange_as_this_user(int port, const std::string& bytes, const std::string& host = "127.0.0.1") {
    const bool v6 = host == "::1";
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (v6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(static_cast<std::uint16_t>(port));
        a->sin6_addr = in6addr_loopback;
        len = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_port = htons(static_cast<std::uint16_t>(port));
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof *a;
    }
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        if (fd >= 0) ::close(fd);
        return {};
    }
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

// Whether this system has an IPv6 loopback address to listen on.
bool has_ipv6_loopback() {
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// The loopback addresses the endpoint holds here.
std::vector<std::string> endpoint_hosts() {
    std::vector<std::string> hosts = {"127.0.0.1"};
    if (has_ipv6_loopback()) hosts.push_back("::1");
    return hosts;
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

    // Through either loopback address ("localhost" may lead a client to
    // either): the whole request at once, and one whose body comes after
    // the server's read limit (IDLE_WAIT_SECONDS): a server that waited for
    // the body would answer 400; the refusal comes from the connection
    // alone.
    for (const std::string& host : endpoint_hosts()) {
        SCOPED_TRACE(host);
        for (const int delay_ms : {0, 1500}) {
            SCOPED_TRACE(delay_ms);
            const auto other =
                test::exchange_as_other_user(port, caller_request(port, call, host), call, delay_ms, host.c_str());
            ASSERT_TRUE(other.connected) << other.error;
            EXPECT_EQ(other.reply.rfind("HTTP/1.1 403", 0), 0u) << other.reply;
            EXPECT_NE(other.reply.find("Content-Type: application/json"), std::string::npos);
            EXPECT_EQ(body_of(other.reply), refusal);
        }
        // The health probe tells another user nothing either.
        const auto probe = test::exchange_as_other_user(
            port, "GET /mcp HTTP/1.1\r\nHost: " + host_header(host, port) + "\r\nConnection: close\r\n\r\n", {}, 0,
            host.c_str());
        EXPECT_EQ(probe.reply.rfind("HTTP/1.1 403", 0), 0u) << probe.reply;

        const std::string mine = exchange_as_this_user(port, caller_request(port, call, host) + call, host);
        ASSERT_EQ(mine.rfind("HTTP/1.1 200", 0), 0u) << mine;
        const Json answer = Json::parse(body_of(mine));
        const Json record = Json::parse(answer["result"]["content"][0]["text"].get<std::string>());
        EXPECT_EQ(record, _err("Zephra is not running. Please open the app, log in, then retry."));
    }
}

// While the endpoint serves, another user cannot listen beside it on
// either loopback address of its port: a coding agent given
// "http://localhost:<port>/mcp" reaches Zephra whichever address it tries
// first.
TEST_F(CallerOwnerTest, AnotherUserCannotListenOnEitherLoopbackAddressOfThePort) {
    for (const std::string& host : endpoint_hosts()) {
        SCOPED_TRACE(host);
        test::OtherUserListener squatter(port, host.c_str());
        EXPECT_FALSE(squatter.listening());
        EXPECT_NE(squatter.error().find(std::strerror(EADDRINUSE)), std::string::npos) << squatter.error();
    }
}

}  // namespace
}  // namespace zephra::mcp
