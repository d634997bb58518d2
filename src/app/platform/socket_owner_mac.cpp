// The macOS look-up of a TCP socket's owner. The system lets a user list
// the descriptors of its own processes only, so the socket is searched among
// the sockets of this user's processes: found there, its creator is the
// owner (normally this user; a socket handed over by another user's process
// keeps that user). Not found among them while every list could be read, it
// belongs to a process of another user (or of the system), which counts as
// another user's.

#include <string>
#include <vector>

#include "app/platform/mac/mac_api.h"
#include "app/platform/socket_owner_p.h"

namespace zephra::platform {

namespace {

IpPort local_of(const mac_api::ProcTcpSocket& s) { return {s.local_addr, s.local_port}; }
IpPort remote_of(const mac_api::ProcTcpSocket& s) { return {s.remote_addr, s.remote_port}; }

// Visits the TCP sockets of this user's processes until `visit` answers
// true. False with `why` when the process list cannot be read.
template <typename Visit>
bool each_own_socket(std::uint32_t me, Visit&& visit, std::string* why) {
    std::vector<std::int32_t> pids;
    if (!mac_api::proc_list_user_pids(me, &pids)) {
        *why = "the process list cannot be read";
        return false;
    }
    for (const std::int32_t pid : pids) {
        std::vector<std::int32_t> fds;
        // A process that ended meanwhile has nothing to offer.
        if (!mac_api::proc_socket_descriptors(pid, &fds)) continue;
        for (const std::int32_t fd : fds) {
            const auto s = mac_api::proc_tcp_socket(pid, fd);
            if (s && visit(*s)) return true;
        }
    }
    return true;
}

OwnerAnswer owner_of_uid(std::uint32_t uid, std::uint32_t me) {
    if (uid == me) return {SocketOwner::this_user, "uid " + std::to_string(uid)};
    return {SocketOwner::other_user, "uid " + std::to_string(uid)};
}

}  // namespace

OwnerAnswer mac_tcp_socket_owner(const TcpEnds& socket) {
    const auto la = parse_ip(socket.local_host);
    const auto ra = parse_ip(socket.remote_host);
    if (!la || !ra) return {SocketOwner::unknown, "not a numeric address"};
    const IpPort local{*la, socket.local_port};
    const IpPort remote{*ra, socket.remote_port};
    const std::uint32_t me = mac_api::current_effective_uid();
    std::optional<std::uint32_t> uid;
    std::string why;
    const bool listed = each_own_socket(
        me,
        [&](const mac_api::ProcTcpSocket& s) {
            if (s.state == mac_api::TSI_S_LISTEN || !(local_of(s) == local) || !(remote_of(s) == remote)) return false;
            uid = s.uid;
            return true;
        },
        &why);
    if (!listed) return {SocketOwner::unknown, why};
    if (!uid) return {SocketOwner::other_user, "no process of this user holds the socket"};
    return owner_of_uid(*uid, me);
}

OwnerAnswer mac_tcp_listener_owner(const std::string& host, std::uint16_t port) {
    const auto addr = parse_ip(host);
    if (!addr) return {SocketOwner::unknown, "not a numeric address"};
    const IpPort wanted{*addr, port};
    const std::uint32_t me = mac_api::current_effective_uid();
    // A listener bound to the wanted address takes the connection before one
    // bound to every address.
    std::optional<std::uint32_t> exact_uid, any_uid;
    std::string why;
    const bool listed = each_own_socket(
        me,
        [&](const mac_api::ProcTcpSocket& s) {
            if (s.state != mac_api::TSI_S_LISTEN || !listener_takes(local_of(s), wanted)) return false;
            auto& slot = is_any_address(s.local_addr) ? any_uid : exact_uid;
            if (!slot || *slot == me) slot = s.uid;
            return false;
        },
        &why);
    if (!listed) return {SocketOwner::unknown, why};
    const auto uid = exact_uid ? exact_uid : any_uid;
    if (!uid) return {SocketOwner::other_user, "no process of this user listens there"};
    return owner_of_uid(*uid, me);
}

}  // namespace zephra::platform
