// The Windows look-up of a TCP socket's owner through the recording
// stand-ins of the TCP table and the process tokens: the row of the socket
// names its process, whose user is compared with this process's.
#include <gtest/gtest.h>

#include "app/platform/socket_owner_p.h"
#include "app/platform/win/win_api.h"

#include <algorithm>

namespace zephra::platform {
namespace {

using namespace win_api;

constexpr const char* kMe = "S-1-5-21-1-2-3-1001";
constexpr const char* kOther = "S-1-5-21-1-2-3-1002";
constexpr std::uint32_t kSelf = 100, kAgent = 200, kStranger = 300, kSealed = 400;
constexpr std::uint16_t kPort = 17342;

TcpOwnerRow conn(std::uint16_t local_port, std::uint16_t remote_port, std::uint32_t pid) {
    TcpOwnerRow r;
    r.state = 5;  // established
    r.local_addr = {127, 0, 0, 1};
    r.local_port = local_port;
    r.remote_addr = {127, 0, 0, 1};
    r.remote_port = remote_port;
    r.owning_pid = pid;
    return r;
}

TcpOwnerRow listening(std::array<std::uint8_t, 4> addr, std::uint16_t port, std::uint32_t pid) {
    TcpOwnerRow r;
    r.state = MIB_TCP_STATE_LISTEN;
    r.local_addr = addr;
    r.local_port = port;
    r.owning_pid = pid;
    return r;
}

class WinSocketOwnerTest : public ::testing::Test {
protected:
    void SetUp() override {
        standin_tcp_owner_reset();
        standin_set_current_process_id(kSelf);
        standin_set_process_user(kSelf, kMe);
        standin_set_process_user(kAgent, kMe);
        standin_set_process_user(kStranger, kOther);
        standin_set_process_user(kSealed, std::nullopt);
    }
    void TearDown() override { standin_tcp_owner_reset(); }
};

TEST_F(WinSocketOwnerTest, ACallerIsOursOnlyWhenItsProcessRunsAsThisUser) {
    standin_set_tcp_table({listening({127, 0, 0, 1}, kPort, kSelf), conn(kPort, 50001, kSelf), conn(50001, kPort, kAgent),
                           conn(kPort, 50002, kSelf), conn(50002, kPort, kStranger), conn(kPort, 50003, kSelf),
                           conn(50003, kPort, kSealed)});
    struct Case {
        std::uint16_t caller_port;
        SocketOwner owner;
        std::string detail;
    };
    const std::vector<Case> cases = {
        {50001, SocketOwner::this_user, kMe},
        {50002, SocketOwner::other_user, kOther},
        // Another user's process usually cannot be opened at all.
        {50003, SocketOwner::unknown, "process 400 cannot be inspected (error 5)"},
        // Not in the table (the caller went away).
        {50004, SocketOwner::unknown, "no such socket"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.caller_port);
        const OwnerAnswer a = windows_tcp_socket_owner({"127.0.0.1", c.caller_port, "127.0.0.1", kPort});
        EXPECT_EQ(a.owner, c.owner);
        EXPECT_EQ(a.detail, c.detail);
    }
    const auto calls = standin_tcp_owner_calls();
    EXPECT_EQ(calls.front(), "GetExtendedTcpTable");
    EXPECT_NE(std::find(calls.begin(), calls.end(), "process_user_sid 300"), calls.end());
}

TEST_F(WinSocketOwnerTest, TheListenerOnThePortDecides) {
    struct Case {
        const char* name;
        std::vector<TcpOwnerRow> rows;
        SocketOwner owner;
    };
    const std::vector<Case> cases = {
        {"ours", {listening({127, 0, 0, 1}, kPort, kSelf)}, SocketOwner::this_user},
        {"another user's on every address", {listening({0, 0, 0, 0}, kPort, kStranger)}, SocketOwner::other_user},
        {"ours beside a stranger's on another port",
         {listening({127, 0, 0, 1}, kPort, kSelf), listening({127, 0, 0, 1}, kPort + 1, kStranger)},
         SocketOwner::this_user},
        {"the bound address takes it before every address",
         {listening({0, 0, 0, 0}, kPort, kStranger), listening({127, 0, 0, 1}, kPort, kSelf)},
         SocketOwner::this_user},
        {"a connection on the port is no listener", {conn(kPort, 50001, kSelf)}, SocketOwner::unknown},
        {"nobody", {}, SocketOwner::unknown},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        standin_set_tcp_table(c.rows);
        EXPECT_EQ(windows_tcp_listener_owner("127.0.0.1", kPort).owner, c.owner);
    }
}

TEST_F(WinSocketOwnerTest, WhatCannotBeLookedUpIsUnknown) {
    standin_set_tcp_table({}, 122);
    OwnerAnswer a = windows_tcp_socket_owner({"127.0.0.1", 50001, "127.0.0.1", kPort});
    EXPECT_EQ(a.owner, SocketOwner::unknown);
    EXPECT_EQ(a.detail, "the TCP table cannot be read (error 122)");
    EXPECT_EQ(windows_tcp_listener_owner("127.0.0.1", kPort).owner, SocketOwner::unknown);

    standin_set_tcp_table({conn(50001, kPort, kAgent)});
    standin_set_process_user(kSelf, std::nullopt);
    a = windows_tcp_socket_owner({"127.0.0.1", 50001, "127.0.0.1", kPort});
    EXPECT_EQ(a.owner, SocketOwner::unknown);
    EXPECT_EQ(a.detail, "this process's user cannot be read (error 5)");
    standin_set_tcp6_table({}, 122);
    a = windows_tcp_socket_owner({"::1", 50001, "::1", kPort});
    EXPECT_EQ(a.owner, SocketOwner::unknown);
    EXPECT_EQ(a.detail, "the IPv6 TCP table cannot be read (error 122)");
}

Tcp6OwnerRow conn6(std::uint16_t local_port, std::uint16_t remote_port, std::uint32_t pid) {
    Tcp6OwnerRow r;
    r.state = 5;  // established
    r.local_addr[15] = 1;  // ::1
    r.local_port = local_port;
    r.remote_addr[15] = 1;
    r.remote_port = remote_port;
    r.owning_pid = pid;
    return r;
}

// The endpoint also listens on [::1]: its callers there, and whoever
// listens there, are rows of the IPv6 table, looked up the same way; an
// IPv4 row with the same ports says nothing about them.
TEST_F(WinSocketOwnerTest, IPv6SocketsAreLookedUpInTheIPv6Table) {
    Tcp6OwnerRow listener6;
    listener6.state = MIB_TCP_STATE_LISTEN;
    listener6.local_addr[15] = 1;
    listener6.local_port = kPort;
    listener6.owning_pid = kStranger;
    standin_set_tcp6_table({listener6, conn6(kPort, 50001, kSelf), conn6(50001, kPort, kAgent),
                            conn6(kPort, 50002, kSelf), conn6(50002, kPort, kStranger)});
    standin_set_tcp_table({listening({127, 0, 0, 1}, kPort, kSelf), conn(50003, kPort, kAgent)});
    struct Case {
        std::uint16_t caller_port;
        SocketOwner owner;
        std::string detail;
    };
    for (const Case& c : std::vector<Case>{{50001, SocketOwner::this_user, kMe},
                                           {50002, SocketOwner::other_user, kOther},
                                           {50003, SocketOwner::unknown, "no such socket"}}) {
        SCOPED_TRACE(c.caller_port);
        const OwnerAnswer a = windows_tcp_socket_owner({"::1", c.caller_port, "::1", kPort});
        EXPECT_EQ(a.owner, c.owner);
        EXPECT_EQ(a.detail, c.detail);
    }
    EXPECT_EQ(windows_tcp_listener_owner("::1", kPort).owner, SocketOwner::other_user);
    EXPECT_EQ(windows_tcp_listener_owner("127.0.0.1", kPort).owner, SocketOwner::this_user);
    EXPECT_EQ(windows_tcp_socket_owner({"127.0.0.1", 50003, "::1", kPort}).owner, SocketOwner::unknown);
    const auto calls = standin_tcp_owner_calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "GetExtendedTcpTable AF_INET6"), calls.end());
}

}  // namespace
}  // namespace zephra::platform
