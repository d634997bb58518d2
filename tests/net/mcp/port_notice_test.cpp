// When the endpoint cannot bind its port, the main window is told once,
// with who holds the port: another user's program (a child of the test
// switched to an unused uid) or one of this user's; told again only after
// the port was bound once more.

#include <gtest/gtest.h>

#include "app/i18n/i18n.h"
#include "app/mcp/life_cycle.h"
#include "support/browser_stub.h"
#include "support/other_user.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace zephra::mcp {
namespace {

struct Told {
    std::mutex m;
    std::vector<std::pair<int, PortHolder>> notices;
    std::vector<std::pair<int, PortHolder>> taken() {
        std::lock_guard lock(m);
        return std::exchange(notices, {});
    }
};

bool settle(bool (*f)()) {
    for (int i = 0; i < 500; ++i) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Starts the server and waits until its thread has bound and serves, or
// has given up.
void start_and_settle() {
    start_mcp_server();
    ASSERT_TRUE(settle([] { return mcp_server_running() || !mcp_server_thread_alive(); }));
}

void stop_and_settle() {
    stop_mcp_server();
    ASSERT_TRUE(settle([] { return !mcp_server_thread_alive(); }));
}

// A listening socket of this user on 127.0.0.1:`port`.
int listen_as_this_user(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) return -1;
    return fd;
}

TEST(PortNotice, TheWindowsTextSaysWhetherAnotherUserHoldsThePort) {
    set_language("en");
    EXPECT_STREQ(port_notice_key(PortHolder::other_user), "mcp.port_held_by_other_user");
    EXPECT_STREQ(port_notice_key(PortHolder::this_user), "mcp.port_held");
    EXPECT_STREQ(port_notice_key(PortHolder::unknown), "mcp.port_held");
    const std::string other = tr(port_notice_key(PortHolder::other_user), {{"port", 17342}});
    EXPECT_NE(other.find("port 17342 is held by a program of another user of this computer"), std::string::npos);
    const std::string busy = tr(port_notice_key(PortHolder::this_user), {{"port", 17342}});
    EXPECT_NE(busy.find("port 17342 is in use by another program"), std::string::npos);
    EXPECT_EQ(busy.find("another user"), std::string::npos);
}

TEST(PortNotice, ToldOnceWithTheHolderUntilThePortIsBoundAgain) {
    if (const auto why = test::other_user_unavailable()) GTEST_SKIP() << *why;
    const int port = test::free_loopback_port();
    set_mcp_port_for_tests(port);
    Told told;
    auto listen = [&told](int p, PortHolder h) {
        std::lock_guard lock(told.m);
        told.notices.emplace_back(p, h);
    };
    set_port_notice_listener(nullptr);
    {
        test::OtherUserListener squatter(port);
        ASSERT_TRUE(squatter.listening()) << squatter.error();
        // Before anyone listens (the window is not made yet at start-up):
        // kept, and told when the window sets its listener.
        start_and_settle();
        EXPECT_FALSE(mcp_server_running());
        set_port_notice_listener(listen);
        EXPECT_EQ(told.taken(), (std::vector<std::pair<int, PortHolder>>{{port, PortHolder::other_user}}));
        // Every sign-in and token renewal starts the server again: not told
        // twice.
        start_and_settle();
        start_and_settle();
        EXPECT_TRUE(told.taken().empty());
    }
    // The port is free: bound and served, nothing told.
    start_and_settle();
    EXPECT_TRUE(mcp_server_running());
    stop_and_settle();
    EXPECT_TRUE(told.taken().empty());
    // Held again, now by a program of this user: told once more, and so.
    const int mine = listen_as_this_user(port);
    ASSERT_GE(mine, 0);
    start_and_settle();
    EXPECT_EQ(told.taken(), (std::vector<std::pair<int, PortHolder>>{{port, PortHolder::this_user}}));
    ::close(mine);
    set_port_notice_listener(nullptr);
    set_mcp_port_for_tests(0);
}

bool ipv6_loopback_here() {
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// Another user listening at [::1] on the port before the endpoint starts:
// the endpoint serves on 127.0.0.1 (the stdio bridge's address), the window
// is told that another user holds the port, as for 127.0.0.1, and the next
// start (a sign-in, a token renewal) takes [::1] once it is free, while the
// endpoint keeps serving.
TEST(PortNotice, AnotherUsersListenerAtTheIpv6LoopbackIsToldAndTheAddressTakenLater) {
    if (const auto why = test::other_user_unavailable()) GTEST_SKIP() << *why;
    if (!ipv6_loopback_here()) GTEST_SKIP() << "no IPv6 loopback here";
    const int port = test::free_loopback_port();
    set_mcp_port_for_tests(port);
    Told told;
    set_port_notice_listener([&told](int p, PortHolder h) {
        std::lock_guard lock(told.m);
        told.notices.emplace_back(p, h);
    });
    {
        test::OtherUserListener squatter(port, "::1");
        ASSERT_TRUE(squatter.listening()) << squatter.error();
        start_and_settle();
        EXPECT_TRUE(mcp_server_running());
        EXPECT_EQ(told.taken(), (std::vector<std::pair<int, PortHolder>>{{port, PortHolder::other_user}}));
        start_and_settle();
        EXPECT_TRUE(told.taken().empty());
    }
    start_and_settle();
    EXPECT_TRUE(mcp_server_running());
    test::OtherUserListener late(port, "::1");
    EXPECT_FALSE(late.listening()) << "[::1] was not taken at the next start";
    EXPECT_TRUE(told.taken().empty());
    stop_and_settle();
    set_port_notice_listener(nullptr);
    set_mcp_port_for_tests(0);
}

}  // namespace
}  // namespace zephra::mcp
