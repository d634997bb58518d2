#pragma once

// What the systems' look-ups behind socket_owner.h share, and each system's
// look-up by name, so that every one can be exercised on any system (the
// macOS and Windows ones over the stand-ins of mac_api and win_api).

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/platform/socket_owner.h"

namespace zephra::platform {

// An IPv4 or IPv6 address and a port. IPv4 addresses are held in their
// IPv4-mapped IPv6 form (::ffff:a.b.c.d), so an IPv4 socket and a dual-stack
// IPv6 one with the same address compare equal.
struct IpPort {
    std::array<std::uint8_t, 16> addr{};
    std::uint16_t port = 0;
    bool operator==(const IpPort&) const = default;
};

// Numeric IPv4 ("127.0.0.1") or IPv6 ("::1", "[::1]") text; nothing for
// anything else.
std::optional<std::array<std::uint8_t, 16>> parse_ip(std::string_view text);
std::array<std::uint8_t, 16> ipv4_mapped(const std::array<std::uint8_t, 4>& v4);
// The unspecified address of IPv4 (0.0.0.0, mapped) or IPv6 (::).
bool is_any_address(const std::array<std::uint8_t, 16>& addr);

// A listening socket at `listener` takes connections to `wanted`: same port,
// and its address is the wanted one or an unspecified one.
bool listener_takes(const IpPort& listener, const IpPort& wanted);

// One row of /proc/net/tcp or tcp6.
struct ProcTcpRow {
    IpPort local;
    IpPort remote;
    int state = 0;           // the kernel's TCP state (10: listening)
    std::uint32_t uid = 0;
    std::uint64_t inode = 0; // 0: no open file holds the socket any more
};
// A data line of either table (IPv4 rows hold 8 hex digits per address,
// IPv6 rows 32); nothing for the header or a malformed line.
std::optional<ProcTcpRow> parse_proc_tcp_row(std::string_view line);

inline constexpr int kLinuxTcpListen = 10;

// Tests: the Linux look-up reads the text tables only, as where netlink is
// not available (false), or asks netlink first (true, the default).
void set_linux_netlink_for_tests(bool use);
// Tests: the text of /proc/net/tcp or tcp6 (`path`) at the `reading`-th
// reading of one look-up (from 0), in place of the kernel's; nothing: the
// table cannot be read. Null: the kernel's tables again.
using ProcTableReader = std::function<std::optional<std::string>(const char* path, int reading)>;
void set_proc_table_reader_for_tests(ProcTableReader reader);

// Each system's look-up.
OwnerAnswer linux_tcp_socket_owner(const TcpEnds& socket);
OwnerAnswer linux_tcp_listener_owner(const std::string& host, std::uint16_t port);
OwnerAnswer windows_tcp_socket_owner(const TcpEnds& socket);
OwnerAnswer windows_tcp_listener_owner(const std::string& host, std::uint16_t port);
OwnerAnswer mac_tcp_socket_owner(const TcpEnds& socket);
OwnerAnswer mac_tcp_listener_owner(const std::string& host, std::uint16_t port);

}  // namespace zephra::platform
