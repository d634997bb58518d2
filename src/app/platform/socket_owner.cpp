#include "app/platform/socket_owner.h"

#include "app/platform/socket_owner_p.h"

#include <cstring>
#include <utility>

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

namespace zephra::platform {

std::array<std::uint8_t, 16> ipv4_mapped(const std::array<std::uint8_t, 4>& v4) {
    std::array<std::uint8_t, 16> out{};
    out[10] = 0xff;
    out[11] = 0xff;
    std::memcpy(out.data() + 12, v4.data(), 4);
    return out;
}

std::optional<std::array<std::uint8_t, 16>> parse_ip(std::string_view text) {
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
    if (text.empty() || text.size() > 63) return std::nullopt;
    const std::string s(text);
    std::array<std::uint8_t, 4> v4{};
    if (::inet_pton(AF_INET, s.c_str(), v4.data()) == 1) return ipv4_mapped(v4);
    std::array<std::uint8_t, 16> v6{};
    if (::inet_pton(AF_INET6, s.c_str(), v6.data()) == 1) return v6;
    return std::nullopt;
}

bool is_any_address(const std::array<std::uint8_t, 16>& addr) {
    static const std::array<std::uint8_t, 16> kAny6{};
    static const std::array<std::uint8_t, 16> kAny4 = ipv4_mapped({0, 0, 0, 0});
    return addr == kAny6 || addr == kAny4;
}

bool listener_takes(const IpPort& listener, const IpPort& wanted) {
    return listener.port == wanted.port && (listener.addr == wanted.addr || is_any_address(listener.addr));
}

OwnerAnswer tcp_socket_owner(const TcpEnds& socket) {
#if defined(_WIN32)
    return windows_tcp_socket_owner(socket);
#elif defined(__APPLE__)
    return mac_tcp_socket_owner(socket);
#else
    return linux_tcp_socket_owner(socket);
#endif
}

OwnerAnswer tcp_listener_owner(const std::string& host, std::uint16_t port) {
#if defined(_WIN32)
    return windows_tcp_listener_owner(host, port);
#elif defined(__APPLE__)
    return mac_tcp_listener_owner(host, port);
#else
    return linux_tcp_listener_owner(host, port);
#endif
}

bool caller_is_this_user(const TcpEnds& caller_socket, OwnerAnswer* answer) {
    OwnerAnswer a = tcp_socket_owner(caller_socket);
    const bool ours = a.owner == SocketOwner::this_user;
    if (answer) *answer = std::move(a);
    return ours;
}

bool listener_is_this_user(const std::string& host, std::uint16_t port, OwnerAnswer* answer) {
    OwnerAnswer a = tcp_listener_owner(host, port);
    const bool ours = a.owner == SocketOwner::this_user;
    if (answer) *answer = std::move(a);
    return ours;
}

namespace {

// Numeric text and port of a socket address.
bool endpoint_text(const sockaddr_storage& sa, std::string* host, std::uint16_t* port) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (sa.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&sa);
        if (!::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf)) return false;
        *port = ntohs(in->sin_port);
    } else if (sa.ss_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&sa);
        if (!::inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf)) return false;
        *port = ntohs(in6->sin6_port);
    } else {
        return false;
    }
    *host = buf;
    return true;
}

}  // namespace

std::optional<TcpEnds> connected_ends(std::intptr_t fd) {
    sockaddr_storage mine{}, theirs{};
#if defined(_WIN32)
    const auto sock = static_cast<SOCKET>(fd);
    int mine_len = sizeof mine, theirs_len = sizeof theirs;
#else
    const auto sock = static_cast<int>(fd);
    socklen_t mine_len = sizeof mine, theirs_len = sizeof theirs;
#endif
    if (::getsockname(sock, reinterpret_cast<sockaddr*>(&mine), &mine_len) != 0) return std::nullopt;
    if (::getpeername(sock, reinterpret_cast<sockaddr*>(&theirs), &theirs_len) != 0) return std::nullopt;
    TcpEnds ends;
    if (!endpoint_text(mine, &ends.local_host, &ends.local_port)) return std::nullopt;
    if (!endpoint_text(theirs, &ends.remote_host, &ends.remote_port)) return std::nullopt;
    return ends;
}

}  // namespace zephra::platform
