// The pieces the socket-owner look-ups share: numeric addresses, which
// listener takes a connection, and the rows of /proc/net/tcp and tcp6; and
// the Linux look-up over those tables as the kernel writes them while
// sockets come and go.

#include <gtest/gtest.h>

#include "app/platform/socket_owner_p.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace zephra::platform {
namespace {

std::array<std::uint8_t, 16> ip(const char* text) {
    const auto a = parse_ip(text);
    EXPECT_TRUE(a.has_value()) << text;
    return a.value_or(std::array<std::uint8_t, 16>{});
}

TEST(SocketOwnerParts, AddressesAndWhichListenerTakesAConnection) {
    EXPECT_EQ(ip("127.0.0.1"), ipv4_mapped({127, 0, 0, 1}));
    EXPECT_EQ(ip("::ffff:127.0.0.1"), ip("127.0.0.1"));
    EXPECT_EQ(ip("[::1]"), ip("::1"));
    for (const char* bad : {"", "localhost", "127.0.0.1:80", "1.2.3", "[::1", "::g"})
        EXPECT_FALSE(parse_ip(bad).has_value()) << bad;
    EXPECT_TRUE(is_any_address(ip("0.0.0.0")));
    EXPECT_TRUE(is_any_address(ip("::")));
    EXPECT_FALSE(is_any_address(ip("127.0.0.1")));

    const IpPort wanted{ip("127.0.0.1"), 17342};
    EXPECT_TRUE(listener_takes({ip("127.0.0.1"), 17342}, wanted));
    EXPECT_TRUE(listener_takes({ip("0.0.0.0"), 17342}, wanted));
    EXPECT_TRUE(listener_takes({ip("::"), 17342}, wanted));
    EXPECT_FALSE(listener_takes({ip("127.0.0.2"), 17342}, wanted));
    EXPECT_FALSE(listener_takes({ip("127.0.0.1"), 17343}, wanted));
}

TEST(SocketOwnerParts, RowsOfTheKernelsTextTables) {
    // Lines as the kernel writes them (on a little-endian machine).
    const auto listener = parse_proc_tcp_row(
        "   0: 0100007F:43AE 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 41234 1 "
        "0000000000000000 100 0 0 10 0");
    ASSERT_TRUE(listener);
    EXPECT_EQ(listener->local, (IpPort{ip("127.0.0.1"), 17326}));
    EXPECT_EQ(listener->remote, (IpPort{ip("0.0.0.0"), 0}));
    EXPECT_EQ(listener->state, kLinuxTcpListen);
    EXPECT_EQ(listener->uid, 1000u);
    EXPECT_EQ(listener->inode, 41234u);

    const auto mapped = parse_proc_tcp_row(
        "   3: 0000000000000000FFFF00000100007F:D431 0000000000000000FFFF00000100007F:43AE 01 00000000:00000000 "
        "00:00000000 00000000 65000        0 99 1 0000000000000000 20 4 30 10 -1");
    ASSERT_TRUE(mapped);
    EXPECT_EQ(mapped->local, (IpPort{ip("127.0.0.1"), 54321}));
    EXPECT_EQ(mapped->remote, (IpPort{ip("127.0.0.1"), 17326}));
    EXPECT_EQ(mapped->state, 1);
    EXPECT_EQ(mapped->uid, 65000u);

    const auto v6 = parse_proc_tcp_row(
        "   1: 00000000000000000000000001000000:0050 00000000000000000000000000000000:0000 0A 00000000:00000000 "
        "00:00000000 00000000     0        0 777 1 0000000000000000 100 0 0 10 0");
    ASSERT_TRUE(v6);
    EXPECT_EQ(v6->local, (IpPort{ip("::1"), 80}));

    // A time-wait remnant: no file, uid 0.
    const auto remnant = parse_proc_tcp_row(
        "   2: 0100007F:D431 0100007F:43AE 06 00000000:00000000 03:00001770 00000000     0        0 0 3 "
        "0000000000000000");
    ASSERT_TRUE(remnant);
    EXPECT_EQ(remnant->inode, 0u);

    for (const char* bad : {
             "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode",
             "",
             "   0: 0100007F:43AE 00000000:0000 0A",
             "   0: 0100007F 00000000:0000 0A 00000000:00000000 00:00000000 00000000 1000 0 41234",
             "   0: 0100007F:43AE 00000000:0000 0A 00000000:00000000 00:00000000 00000000 x1000 0 41234",
             "   0: 0100007F:143AE 00000000:0000 0A 00000000:00000000 00:00000000 00000000 1000 0 41234",
             "   0: 0100007F:43AE 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000 1000 "
             "0 41234",
         })
        EXPECT_FALSE(parse_proc_tcp_row(bad).has_value()) << bad;
}


// A connection's row of /proc/net/tcp between 127.0.0.1 ports, as a
// little-endian kernel writes it.
std::string loopback_row(std::uint16_t local_port, std::uint16_t remote_port, unsigned uid, unsigned long inode,
                         int state = 1) {
    char line[200];
    std::snprintf(line, sizeof line,
                  "   0: 0100007F:%04X 0100007F:%04X %02X 00000000:00000000 00:00000000 00000000 %5u        0 %lu 1 "
                  "0000000000000000 20 4 30 10 -1",
                  local_port, remote_port, state, uid, inode);
    return line;
}

constexpr const char* kTableHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode";

struct ProcReadings {
    // The text of /proc/net/tcp at each reading; tcp6 is empty.
    std::vector<std::string> tcp;
    int readings = 0;
};

// A caller's socket is looked for in the text tables only (as where netlink
// is refused). While the callers of this user come and go, one reading of
// the tables can miss a caller's row, or show only the time-wait remnant of
// an earlier connection with the same ends beside it: a caller of this user
// is looked for again and found; another user's caller is refused at the
// first reading; a caller that has gone is refused after a few readings.
TEST(LinuxSocketTable, ACallerMissedByOneReadingIsLookedForAgain) {
    const unsigned me = ::geteuid();
    const unsigned other = me + 1000;
    const std::string live = loopback_row(50001, 17342, me, 4242);
    const std::string remnant = loopback_row(50001, 17342, 0, 0, 6);
    const std::string head = std::string(kTableHeader) + "\n";
    struct Case {
        const char* name;
        std::vector<std::string> tcp;
        SocketOwner owner;
        std::string detail;
        int readings;
    };
    const std::vector<Case> cases = {
        {"missed once", {head, head + live}, SocketOwner::this_user, "uid " + std::to_string(me), 2},
        {"only the remnant once", {head + remnant, head + remnant + "\n" + live}, SocketOwner::this_user,
         "uid " + std::to_string(me), 2},
        {"another user's", {head + loopback_row(50001, 17342, other, 99)}, SocketOwner::other_user,
         "uid " + std::to_string(other), 1},
        {"gone: the remnant in every reading", {head + remnant}, SocketOwner::unknown,
         "no process holds the socket any more", 4},
        {"gone: no row in any reading", {head}, SocketOwner::unknown, "no such socket", 4},
    };
    set_linux_netlink_for_tests(false);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto readings = std::make_shared<ProcReadings>();
        readings->tcp = c.tcp;
        set_proc_table_reader_for_tests([readings](const char* path, int reading) -> std::optional<std::string> {
            if (std::string(path) == "/proc/net/tcp6") return std::string(kTableHeader) + "\n";
            readings->readings = reading + 1;
            return readings->tcp[std::min<std::size_t>(static_cast<std::size_t>(reading), readings->tcp.size() - 1)];
        });
        const OwnerAnswer a = linux_tcp_socket_owner({"127.0.0.1", 50001, "127.0.0.1", 17342});
        EXPECT_EQ(a.owner, c.owner);
        EXPECT_EQ(a.detail, c.detail);
        EXPECT_EQ(readings->readings, c.readings);
    }
    set_proc_table_reader_for_tests(nullptr);
    set_linux_netlink_for_tests(true);
}

}  // namespace
}  // namespace zephra::platform
