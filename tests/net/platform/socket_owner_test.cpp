// The Linux look-up of a TCP socket's owner against real loopback sockets:
// this user's connection and listener, another user's (a child of the test
// switched to an unused uid), a caller that has closed its socket and a port
// nobody holds; through sock_diag netlink and through /proc/net/tcp alone.

#include <gtest/gtest.h>

#include "app/platform/socket_owner.h"
#include "app/platform/socket_owner_p.h"
#include "support/other_user.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zephra::platform {
namespace {

struct Fd {
    int fd = -1;
    explicit Fd(int f = -1) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

// A listener of this user on the loopback address of `family`; its port.
int listen_loopback(Fd& l, int family = AF_INET) {
    l.fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (l.fd < 0) return 0;
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (family == AF_INET) {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
        len = sizeof *a;
    }
    if (::bind(l.fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(l.fd, 8) != 0) return 0;
    len = sizeof ss;
    ::getsockname(l.fd, reinterpret_cast<sockaddr*>(&ss), &len);
    return family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port)
                             : ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

int connect_loopback(int port, int family = AF_INET) {
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (family == AF_INET) {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_port = htons(static_cast<std::uint16_t>(port));
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(static_cast<std::uint16_t>(port));
        a->sin6_addr = in6addr_loopback;
        len = sizeof *a;
    }
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) return -1;
    return fd;
}

// The caller's socket of a connection accepted on `accepted`.
TcpEnds caller_of(int accepted) {
    const auto here = connected_ends(accepted);
    EXPECT_TRUE(here.has_value());
    if (!here) return {};
    return {here->remote_host, here->remote_port, here->local_host, here->local_port};
}

int free_port() {
    Fd l;
    return listen_loopback(l);  // closed again: nobody holds it
}

struct SocketOwnerTest : ::testing::TestWithParam<bool> {
    void SetUp() override { set_linux_netlink_for_tests(GetParam()); }
    void TearDown() override { set_linux_netlink_for_tests(true); }
};

TEST_P(SocketOwnerTest, ThisUsersConnectionAndListenerAreOurs) {
    for (const int family : {AF_INET, AF_INET6}) {
        SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
        Fd listener;
        const int port = listen_loopback(listener, family);
        if (!port && family == AF_INET6) continue;  // no IPv6 loopback here
        ASSERT_GT(port, 0);
        Fd client(connect_loopback(port, family));
        ASSERT_GE(client.fd, 0);
        Fd accepted(::accept(listener.fd, nullptr, nullptr));
        ASSERT_GE(accepted.fd, 0);

        const auto mine = connected_ends(client.fd);
        ASSERT_TRUE(mine);
        EXPECT_EQ(tcp_socket_owner(*mine).owner, SocketOwner::this_user) << tcp_socket_owner(*mine).detail;
        OwnerAnswer answer;
        EXPECT_TRUE(caller_is_this_user(caller_of(accepted.fd), &answer)) << answer.detail;
        EXPECT_EQ(answer.detail, "uid " + std::to_string(::geteuid()));
        EXPECT_TRUE(listener_is_this_user(mine->remote_host, mine->remote_port, &answer)) << answer.detail;
        // The server's side of the connection is this user's too.
        const auto theirs = connected_ends(accepted.fd);
        EXPECT_EQ(tcp_socket_owner(*theirs).owner, SocketOwner::this_user);
    }
}

TEST_P(SocketOwnerTest, AListenerOnEveryAddressTakesLoopbackConnections) {
    Fd l(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (l.fd < 0) GTEST_SKIP() << "no IPv6 here";
    int no = 0;
    ::setsockopt(l.fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(l.fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(l.fd, 4), 0);
    ::getsockname(l.fd, reinterpret_cast<sockaddr*>(&a), &len);
    const auto port = ntohs(a.sin6_port);
    OwnerAnswer answer;
    EXPECT_TRUE(listener_is_this_user("127.0.0.1", port, &answer)) << answer.detail;
    EXPECT_TRUE(listener_is_this_user("::1", port, &answer)) << answer.detail;
}

TEST_P(SocketOwnerTest, AnotherUsersCallerAndListenerAreNotOurs) {
    if (const auto why = test::other_user_unavailable()) GTEST_SKIP() << *why;
    const std::string theirs = "uid " + std::to_string(test::other_uid());
    Fd listener;
    const int port = listen_loopback(listener);
    ASSERT_GT(port, 0);
    test::OtherUserReply reply;
    std::thread caller([&] { reply = test::exchange_as_other_user(port, "hello"); });
    Fd accepted(::accept(listener.fd, nullptr, nullptr));
    ASSERT_GE(accepted.fd, 0);
    OwnerAnswer answer;
    EXPECT_FALSE(caller_is_this_user(caller_of(accepted.fd), &answer));
    EXPECT_EQ(answer.owner, SocketOwner::other_user);
    EXPECT_EQ(answer.detail, theirs);
    ::shutdown(accepted.fd, SHUT_RDWR);
    caller.join();
    EXPECT_TRUE(reply.connected) << reply.error;

    const int held = free_port();
    test::OtherUserListener squatter(held);
    ASSERT_TRUE(squatter.listening()) << squatter.error();
    EXPECT_FALSE(listener_is_this_user("127.0.0.1", static_cast<std::uint16_t>(held), &answer));
    EXPECT_EQ(answer.owner, SocketOwner::other_user);
    EXPECT_EQ(answer.detail, theirs);
}

TEST_P(SocketOwnerTest, AClosedCallerAndAFreePortAreUnknown) {
    Fd listener;
    const int port = listen_loopback(listener);
    ASSERT_GT(port, 0);
    Fd client(connect_loopback(port));
    Fd accepted(::accept(listener.fd, nullptr, nullptr));
    ASSERT_GE(accepted.fd, 0);
    const TcpEnds caller = caller_of(accepted.fd);
    // The caller sent its request and went: no open file holds its socket,
    // whose table entry no longer names a real owner.
    ::close(client.fd);
    client.fd = -1;
    OwnerAnswer answer;
    EXPECT_FALSE(caller_is_this_user(caller, &answer));
    EXPECT_EQ(answer.owner, SocketOwner::unknown) << answer.detail;

    const auto nobody = static_cast<std::uint16_t>(free_port());
    EXPECT_FALSE(listener_is_this_user("127.0.0.1", nobody, &answer));
    EXPECT_EQ(answer.owner, SocketOwner::unknown);
    EXPECT_FALSE(caller_is_this_user({"127.0.0.1", nobody, "127.0.0.1", static_cast<std::uint16_t>(port)}, &answer));
    EXPECT_EQ(answer.owner, SocketOwner::unknown);
    EXPECT_FALSE(caller_is_this_user({"localhost", 1, "127.0.0.1", 2}, &answer));
    EXPECT_EQ(answer.detail, "not a numeric address");
}

// Many callers of this user at once, each connecting again as soon as it
// was answered, as coding agents' calls do: the text tables are read a page
// at a time while the kernel adds and drops the other callers' sockets, and
// no caller may be lost in that.
TEST_P(SocketOwnerTest, ManyConcurrentCallersOfThisUserAreAllOurs) {
    Fd listener;
    const int port = listen_loopback(listener);
    ASSERT_GT(port, 0);
    ::listen(listener.fd, 512);
    constexpr int kCallers = 100;
    constexpr int kCallsEach = 5;
    std::atomic<int> refused{0}, decided{0};
    std::string first_detail;
    std::mutex detail_m;
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i) {
        callers.emplace_back([&] {
            for (int c = 0; c < kCallsEach; ++c) {
                Fd client(connect_loopback(port));
                if (client.fd < 0) continue;
                // Held until the server's side has decided and answered.
                char b = 0;
                pollfd p{client.fd, POLLIN, 0};
                ::poll(&p, 1, 10000);
                (void)::recv(client.fd, &b, 1, 0);
            }
        });
    }
    std::vector<std::thread> deciders;
    for (int i = 0; i < kCallers; ++i) {
        deciders.emplace_back([&] {
            for (;;) {
                if (decided.fetch_add(1) >= kCallers * kCallsEach) return;
                const int accepted = ::accept(listener.fd, nullptr, nullptr);
                if (accepted < 0) return;
                OwnerAnswer answer;
                if (!caller_is_this_user(caller_of(accepted), &answer)) {
                    ++refused;
                    std::lock_guard lock(detail_m);
                    if (first_detail.empty()) first_detail = answer.detail;
                }
                ::send(accepted, "x", 1, MSG_NOSIGNAL);
                ::close(accepted);
            }
        });
    }
    for (auto& t : callers) t.join();
    ::shutdown(listener.fd, SHUT_RDWR);
    for (auto& t : deciders) t.join();
    EXPECT_EQ(refused.load(), 0) << first_detail;
}

INSTANTIATE_TEST_SUITE_P(Tables, SocketOwnerTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Netlink" : "ProcFiles"; });

}  // namespace
}  // namespace zephra::platform
