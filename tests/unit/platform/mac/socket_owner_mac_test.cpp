// The macOS look-up of a TCP socket's owner through the recording stand-ins
// of libproc's process and socket calls: the socket is searched among the
// sockets of this user's processes.
#include <gtest/gtest.h>

#include "app/platform/mac/mac_api.h"
#include "app/platform/socket_owner_p.h"

namespace zephra::platform {
namespace {

using namespace mac_api;

constexpr std::uint32_t kMe = 501, kOther = 502;
constexpr std::uint16_t kPort = 17342;

ProcTcpSocket tcp(std::uint16_t local_port, std::uint16_t remote_port, std::uint32_t uid, int state = 4) {
    ProcTcpSocket s;
    s.local_addr = ipv4_mapped({127, 0, 0, 1});
    s.local_port = local_port;
    s.remote_addr = ipv4_mapped({127, 0, 0, 1});
    s.remote_port = remote_port;
    s.state = state;
    s.uid = uid;
    return s;
}

ProcTcpSocket listener(std::uint16_t port, std::uint32_t uid) {
    ProcTcpSocket s = tcp(port, 0, uid, TSI_S_LISTEN);
    s.remote_addr = {};
    return s;
}

class MacSocketOwnerTest : public ::testing::Test {
protected:
    void SetUp() override { standin_proc_reset(); }
    void TearDown() override { standin_proc_reset(); }
};

TEST_F(MacSocketOwnerTest, OwnCallerIsAcceptedOthersAreRefused) {
    standin_set_processes(kMe, {
                                   // Zephra: its listener and the server side of each connection.
                                   {10, kMe, {{3, listener(kPort, kMe)}, {4, tcp(kPort, 50001, kMe)}}},
                                   // An empty process and this user's coding agent.
                                   {11, kMe, {}},
                                   {12, kMe, {{7, tcp(50001, kPort, kMe)}}},
                                   // A socket another user made, handed to a process of ours.
                                   {13, kMe, {{5, tcp(50002, kPort, kOther)}}},
                                   // Another user's caller: its process cannot be inspected.
                                   {20, kOther, {{3, tcp(50003, kPort, kOther)}}},
                               });
    struct Case {
        std::uint16_t caller_port;
        SocketOwner owner;
    };
    for (const Case c : {Case{50001, SocketOwner::this_user}, Case{50002, SocketOwner::other_user},
                         Case{50003, SocketOwner::other_user}, Case{50004, SocketOwner::other_user}}) {
        SCOPED_TRACE(c.caller_port);
        EXPECT_EQ(mac_tcp_socket_owner({"127.0.0.1", c.caller_port, "127.0.0.1", kPort}).owner, c.owner);
    }
    const auto calls = standin_proc_calls();
    EXPECT_EQ(calls.front(), "proc_listpids 501");
    // Only this user's processes are looked into.
    EXPECT_EQ(std::find(calls.begin(), calls.end(), "PROC_PIDLISTFDS 20"), calls.end());
    EXPECT_NE(std::find(calls.begin(), calls.end(), "PROC_PIDFDSOCKETINFO 12 7"), calls.end());
}

TEST_F(MacSocketOwnerTest, TheListenerIsOursOnlyWhenOurProcessHoldsIt) {
    standin_set_processes(kMe, {{10, kMe, {{3, listener(kPort, kMe)}}}, {20, kOther, {{3, listener(kPort + 1, kOther)}}}});
    EXPECT_EQ(mac_tcp_listener_owner("127.0.0.1", kPort).owner, SocketOwner::this_user);
    const OwnerAnswer a = mac_tcp_listener_owner("127.0.0.1", kPort + 1);
    EXPECT_EQ(a.owner, SocketOwner::other_user);
    EXPECT_EQ(a.detail, "no process of this user listens there");
}

TEST_F(MacSocketOwnerTest, AFailedLookupIsRefused) {
    standin_set_processes(kMe, {{12, kMe, {{7, tcp(50001, kPort, kMe)}}}}, /*list_fails=*/true);
    OwnerAnswer a = mac_tcp_socket_owner({"127.0.0.1", 50001, "127.0.0.1", kPort});
    EXPECT_EQ(a.owner, SocketOwner::unknown);
    EXPECT_EQ(a.detail, "the process list cannot be read");
    EXPECT_EQ(mac_tcp_listener_owner("127.0.0.1", kPort).owner, SocketOwner::unknown);
    // A process that ended while we looked is passed over.
    standin_set_processes(kMe, {{12, kMe, {{7, tcp(50001, kPort, kMe)}}, true}, {14, kMe, {{2, tcp(50001, kPort, kMe)}}}});
    EXPECT_EQ(mac_tcp_socket_owner({"127.0.0.1", 50001, "127.0.0.1", kPort}).owner, SocketOwner::this_user);
    EXPECT_EQ(mac_tcp_socket_owner({"localhost", 50001, "127.0.0.1", kPort}).owner, SocketOwner::unknown);
}

}  // namespace
}  // namespace zephra::platform
