#pragma once

// Whose is a TCP socket on this computer? Every local user shares the
// loopback interface, so a loopback port of ours is reachable by other
// users' programs, and a port we expect to be ours may be held by one of
// them. The system's socket table says which user a socket belongs to: on
// Linux the kernel's (sock_diag, or /proc/net/tcp and tcp6), on Windows the
// TCP table's owning process and that process's token user, on macOS the
// sockets of this user's processes.
//
// The decisions are strict: only a socket found and known to be this user's
// passes. A socket that cannot be found (it went away, the table could not
// be read, no process holds it any more) is refused like another user's.

#include <cstdint>
#include <optional>
#include <string>

namespace zephra::platform {

// A TCP socket by its two ends as that socket sees them: its own address and
// port, then its peer's. Addresses are numeric IPv4 or IPv6 text.
struct TcpEnds {
    std::string local_host;
    std::uint16_t local_port = 0;
    std::string remote_host;
    std::uint16_t remote_port = 0;
};

enum class SocketOwner {
    this_user,   // the user this process runs as
    other_user,  // another local user
    unknown,     // not found, or the table could not be read
};

struct OwnerAnswer {
    SocketOwner owner = SocketOwner::unknown;
    // For the console: whose it is ("uid 1001", a SID) or why unknown.
    std::string detail;
};

// The owner of the socket with these ends. For a connection accepted here
// the caller's socket is {caller's address, caller's port, our address, our
// port}. Never throws.
OwnerAnswer tcp_socket_owner(const TcpEnds& socket);

// The owner of the socket listening for connections to `host`:`port` (bound
// to that address or to every address). Never throws.
OwnerAnswer tcp_listener_owner(const std::string& host, std::uint16_t port);

// The decisions. The caller of a connection accepted here may be served,
// and a server reached at `host`:`port` may be sent to, only when the
// socket is known to be this user's; `answer` (when given) gets what the
// look-up found, for the console.
bool caller_is_this_user(const TcpEnds& caller_socket, OwnerAnswer* answer = nullptr);
bool listener_is_this_user(const std::string& host, std::uint16_t port, OwnerAnswer* answer = nullptr);

// The ends of the connected socket `fd` (a descriptor, or a Windows SOCKET)
// as this side sees them; nothing when it is not connected.
std::optional<TcpEnds> connected_ends(std::intptr_t fd);

}  // namespace zephra::platform
