// The Windows look-up of a TCP socket's owner: the socket's row of the TCP
// table names the process that owns it, and that process's token names its
// user, which is compared with the user of this process's token. Only IPv4
// sockets are looked up (our endpoints listen on 127.0.0.1).

#include <string>
#include <vector>

#include "app/platform/socket_owner_p.h"
#include "app/platform/win/win_api.h"

namespace zephra::platform {

namespace {

IpPort row_end(const std::array<std::uint8_t, 4>& addr, std::uint16_t port) { return {ipv4_mapped(addr), port}; }

bool is_v4(const std::array<std::uint8_t, 16>& addr) { return addr == ipv4_mapped({addr[12], addr[13], addr[14], addr[15]}); }

std::string error_of(const char* what) { return std::string(what) + " (error " + std::to_string(win_api::last_error()) + ")"; }

// The owner of process `pid`, compared with this process's user.
OwnerAnswer owner_of_process(std::uint32_t pid) {
    std::string mine;
    if (!win_api::process_user_sid(win_api::current_process_id(), &mine))
        return {SocketOwner::unknown, error_of("this process's user cannot be read")};
    std::string theirs;
    if (!win_api::process_user_sid(pid, &theirs))
        return {SocketOwner::unknown, error_of(("process " + std::to_string(pid) + " cannot be inspected").c_str())};
    if (theirs == mine) return {SocketOwner::this_user, theirs};
    return {SocketOwner::other_user, theirs};
}

bool read_table(std::vector<win_api::TcpOwnerRow>* rows, OwnerAnswer* failure) {
    if (win_api::tcp_table_with_owners(rows)) return true;
    *failure = {SocketOwner::unknown, error_of("the TCP table cannot be read")};
    return false;
}

}  // namespace

OwnerAnswer windows_tcp_socket_owner(const TcpEnds& socket) {
    const auto la = parse_ip(socket.local_host);
    const auto ra = parse_ip(socket.remote_host);
    if (!la || !ra) return {SocketOwner::unknown, "not a numeric address"};
    if (!is_v4(*la) || !is_v4(*ra)) return {SocketOwner::unknown, "only IPv4 sockets are looked up"};
    const IpPort local{*la, socket.local_port};
    const IpPort remote{*ra, socket.remote_port};
    std::vector<win_api::TcpOwnerRow> rows;
    OwnerAnswer failure;
    if (!read_table(&rows, &failure)) return failure;
    for (const auto& r : rows) {
        if (r.state == win_api::MIB_TCP_STATE_LISTEN) continue;
        if (row_end(r.local_addr, r.local_port) == local && row_end(r.remote_addr, r.remote_port) == remote)
            return owner_of_process(r.owning_pid);
    }
    return {SocketOwner::unknown, "no such socket"};
}

OwnerAnswer windows_tcp_listener_owner(const std::string& host, std::uint16_t port) {
    const auto addr = parse_ip(host);
    if (!addr) return {SocketOwner::unknown, "not a numeric address"};
    if (!is_v4(*addr)) return {SocketOwner::unknown, "only IPv4 sockets are looked up"};
    const IpPort wanted{*addr, port};
    std::vector<win_api::TcpOwnerRow> rows;
    OwnerAnswer failure;
    if (!read_table(&rows, &failure)) return failure;
    // A listener bound to the wanted address takes the connection before
    // one bound to every address.
    std::vector<std::uint32_t> exact, any;
    for (const auto& r : rows) {
        if (r.state != win_api::MIB_TCP_STATE_LISTEN) continue;
        const IpPort at = row_end(r.local_addr, r.local_port);
        if (!listener_takes(at, wanted)) continue;
        (is_any_address(at.addr) ? any : exact).push_back(r.owning_pid);
    }
    const std::vector<std::uint32_t>& pids = exact.empty() ? any : exact;
    if (pids.empty()) return {SocketOwner::unknown, "no such socket"};
    OwnerAnswer answer;
    for (const std::uint32_t pid : pids) {
        answer = owner_of_process(pid);
        if (answer.owner != SocketOwner::this_user) return answer;
    }
    return answer;
}

}  // namespace zephra::platform
