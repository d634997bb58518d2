// The TCP table and the process tokens of the real layer, and the
// socket-owner look-up over them: this process's own connection and
// listener are found and are ours; a port nobody holds is not found, so a
// caller there is refused.
#include <gtest/gtest.h>

// win_api.h names its constants like the system's macros: it comes first.
#include "app/platform/socket_owner.h"
#include "app/platform/win/win_api.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <array>
#include <vector>

namespace zephra::platform {
namespace {

struct Winsock {
    Winsock() {
        WSADATA data;
        ok = WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }
    ~Winsock() {
        if (ok) WSACleanup();
    }
    bool ok = false;
};

struct Sock {
    SOCKET s = INVALID_SOCKET;
    explicit Sock(SOCKET v = INVALID_SOCKET) : s(v) {}
    ~Sock() {
        if (s != INVALID_SOCKET) closesocket(s);
    }
    Sock(const Sock&) = delete;
    Sock& operator=(const Sock&) = delete;
};

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// A listener on 127.0.0.1 and its port (0 when it failed).
std::uint16_t listen_here(Sock& l) {
    l.s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a = loopback(0);
    if (l.s == INVALID_SOCKET || bind(l.s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(l.s, 4) != 0)
        return 0;
    int len = sizeof a;
    getsockname(l.s, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// Wine keeps the system side of every socket in its server process, so its
// TCP table names no owning process (pid 0) for any of them; on Windows the
// row names the process that holds the socket.
constexpr const char* kWineHasNoOwners =
    "this system's TCP table names no owning process (pid 0) for our own sockets, as Wine's does";

const win_api::TcpOwnerRow* find_row(const std::vector<win_api::TcpOwnerRow>& rows, std::uint32_t state,
                                     std::uint16_t local_port, std::uint16_t remote_port) {
    for (const auto& r : rows)
        if ((state == 0 ? r.state != win_api::MIB_TCP_STATE_LISTEN : r.state == state) && r.local_port == local_port &&
            r.remote_port == remote_port)
            return &r;
    return nullptr;
}

// One case, because Wine builds each table by searching every process's
// descriptors for every row: a read takes seconds where many sockets are open.
TEST(SocketOwner, TheTableAndTokensServeTheLookUpWhichRefusesWhatItCannotAttribute) {
    Winsock ws;
    ASSERT_TRUE(ws.ok);
    Sock listener;
    const std::uint16_t port = listen_here(listener);
    ASSERT_NE(port, 0);
    Sock client(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    sockaddr_in a = loopback(port);
    ASSERT_EQ(connect(client.s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    Sock accepted(accept(listener.s, nullptr, nullptr));
    ASSERT_NE(accepted.s, INVALID_SOCKET);
    const auto server_side = connected_ends(static_cast<std::intptr_t>(accepted.s));
    ASSERT_TRUE(server_side);
    EXPECT_EQ(server_side->local_host, "127.0.0.1");
    EXPECT_EQ(server_side->local_port, port);
    const TcpEnds caller{server_side->remote_host, server_side->remote_port, server_side->local_host,
                         server_side->local_port};

    // The layer: our listener and our caller's connection are rows, and our
    // token names a user.
    std::vector<win_api::TcpOwnerRow> rows;
    ASSERT_TRUE(win_api::tcp_table_with_owners(&rows)) << win_api::last_error();
    const auto* listening = find_row(rows, win_api::MIB_TCP_STATE_LISTEN, port, 0);
    ASSERT_NE(listening, nullptr);
    EXPECT_EQ(listening->local_addr, (std::array<std::uint8_t, 4>{127, 0, 0, 1}));
    const auto* calling = find_row(rows, 0, caller.local_port, port);
    ASSERT_NE(calling, nullptr) << "the caller's connection is not in the table";
    EXPECT_EQ(calling->remote_addr, (std::array<std::uint8_t, 4>{127, 0, 0, 1}));
    std::string sid;
    ASSERT_TRUE(win_api::process_user_sid(win_api::current_process_id(), &sid)) << win_api::last_error();
    EXPECT_EQ(sid.rfind("S-1-5-", 0), 0u) << sid;
    std::string none;
    EXPECT_FALSE(win_api::process_user_sid(0xFFFFFFF0u, &none));
    EXPECT_NE(win_api::last_error(), 0u);

    // A port nobody holds: not found, refused.
    Sock gone;
    const std::uint16_t nobody = listen_here(gone);
    ASSERT_NE(nobody, 0);
    closesocket(gone.s);
    gone.s = INVALID_SOCKET;
    OwnerAnswer answer;
    EXPECT_FALSE(listener_is_this_user("127.0.0.1", nobody, &answer));
    EXPECT_EQ(answer.owner, SocketOwner::unknown);
    EXPECT_EQ(answer.detail, "no such socket");

    // Our own caller.
    const bool ours = caller_is_this_user(caller, &answer);
    if (calling->owning_pid == 0) {
        // A connection whose process is not named is refused like another
        // user's.
        EXPECT_FALSE(ours);
        EXPECT_EQ(answer.owner, SocketOwner::unknown);
        GTEST_SKIP() << kWineHasNoOwners;
    }
    EXPECT_EQ(calling->owning_pid, win_api::current_process_id());
    EXPECT_TRUE(ours) << answer.detail;
    EXPECT_EQ(answer.detail, sid);
}

// The IPv6 table: a listener on [::1] (the endpoint holds it beside
// 127.0.0.1) and a connection to it are rows there, and the look-up reads
// them from there.
TEST(SocketOwner, TheIPv6TableHoldsTheLoopbackListenerAndItsCaller) {
    Winsock ws;
    ASSERT_TRUE(ws.ok);
    Sock listener(socket(AF_INET6, SOCK_STREAM, IPPROTO_TCP));
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    if (listener.s == INVALID_SOCKET || bind(listener.s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(listener.s, 4) != 0)
        GTEST_SKIP() << "no IPv6 loopback here";
    int len = sizeof a;
    getsockname(listener.s, reinterpret_cast<sockaddr*>(&a), &len);
    const std::uint16_t port = ntohs(a.sin6_port);
    Sock client(socket(AF_INET6, SOCK_STREAM, IPPROTO_TCP));
    ASSERT_EQ(connect(client.s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    Sock accepted(accept(listener.s, nullptr, nullptr));
    ASSERT_NE(accepted.s, INVALID_SOCKET);
    const auto server_side = connected_ends(static_cast<std::intptr_t>(accepted.s));
    ASSERT_TRUE(server_side);
    EXPECT_EQ(server_side->local_host, "::1");

    std::vector<win_api::Tcp6OwnerRow> rows;
    ASSERT_TRUE(win_api::tcp6_table_with_owners(&rows)) << win_api::last_error();
    std::array<std::uint8_t, 16> loopback6{};
    loopback6[15] = 1;
    const win_api::Tcp6OwnerRow* listening = nullptr;
    const win_api::Tcp6OwnerRow* calling = nullptr;
    for (const auto& r : rows) {
        if (r.state == win_api::MIB_TCP_STATE_LISTEN && r.local_port == port) listening = &r;
        if (r.state != win_api::MIB_TCP_STATE_LISTEN && r.local_port == server_side->remote_port && r.remote_port == port)
            calling = &r;
    }
    ASSERT_NE(listening, nullptr);
    EXPECT_EQ(listening->local_addr, loopback6);
    ASSERT_NE(calling, nullptr) << "the caller's connection is not in the IPv6 table";
    EXPECT_EQ(calling->remote_addr, loopback6);

    OwnerAnswer answer;
    const bool ours = caller_is_this_user(
        {server_side->remote_host, server_side->remote_port, server_side->local_host, server_side->local_port}, &answer);
    if (calling->owning_pid == 0) {
        EXPECT_FALSE(ours);
        GTEST_SKIP() << kWineHasNoOwners;
    }
    EXPECT_TRUE(ours) << answer.detail;
}

}  // namespace
}  // namespace zephra::platform
