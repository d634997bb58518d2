// The Windows look-up of a TCP socket's owner: the socket's row of the TCP
// table names the process that owns it, and that process's token names its
// user, which is compared with the user of this process's token. IPv4
// sockets are in the IPv4 table, IPv6 ones (our endpoint's [::1] listener
// and its callers) in the IPv6 table.

#include <string>
#include <vector>

#include "app/platform/socket_owner_p.h"
#include "app/platform/win/win_api.h"

namespace zephra::platform {

namespace {

// A row of either table, its ends in the shared form.
struct Row {
    std::uint32_t state = 0;
    IpPort local;
    IpPort remote;
    std::uint32_t owning_pid = 0;
};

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

// The table of the family of `addr` (an IPv4-mapped address: the IPv4 one).
bool read_table(const std::array<std::uint8_t, 16>& addr, std::vector<Row>* rows, OwnerAnswer* failure) {
    rows->clear();
    if (is_v4(addr)) {
        std::vector<win_api::TcpOwnerRow> v4;
        if (!win_api::tcp_table_with_owners(&v4)) {
            *failure = {SocketOwner::unknown, error_of("the TCP table cannot be read")};
            return false;
        }
        for (const auto& r : v4)
            rows->push_back({r.state, {ipv4_mapped(r.local_addr), r.local_port}, {ipv4_mapped(r.remote_addr), r.remote_port},
                             r.owning_pid});
        return true;
    }
    std::vector<win_api::Tcp6OwnerRow> v6;
    if (!win_api::tcp6_table_with_owners(&v6)) {
        *failure = {SocketOwner::unknown, error_of("the IPv6 TCP table cannot be read")};
        return false;
    }
    for (const auto& r : v6)
        rows->push_back({r.state, {r.local_addr, r.local_port}, {r.remote_addr, r.remote_port}, r.owning_pid});
    return true;
}

}  // namespace

OwnerAnswer windows_tcp_socket_owner(const TcpEnds& socket) {
    const auto la = parse_ip(socket.local_host);
    const auto ra = parse_ip(socket.remote_host);
    if (!la || !ra) return {SocketOwner::unknown, "not a numeric address"};
    // One socket has both its ends in one family.
    if (is_v4(*la) != is_v4(*ra)) return {SocketOwner::unknown, "no such socket"};
    const IpPort local{*la, socket.local_port};
    const IpPort remote{*ra, socket.remote_port};
    std::vector<Row> rows;
    OwnerAnswer failure;
    if (!read_table(*la, &rows, &failure)) return failure;
    for (const auto& r : rows) {
        if (r.state == win_api::MIB_TCP_STATE_LISTEN) continue;
        if (r.local == local && r.remote == remote) return owner_of_process(r.owning_pid);
    }
    return {SocketOwner::unknown, "no such socket"};
}

OwnerAnswer windows_tcp_listener_owner(const std::string& host, std::uint16_t port) {
    const auto addr = parse_ip(host);
    if (!addr) return {SocketOwner::unknown, "not a numeric address"};
    const IpPort wanted{*addr, port};
    std::vector<Row> rows;
    OwnerAnswer failure;
    if (!read_table(*addr, &rows, &failure)) return failure;
    // A listener bound to the wanted address takes the connection before
    // one bound to every address.
    std::vector<std::uint32_t> exact, any;
    for (const auto& r : rows) {
        if (r.state != win_api::MIB_TCP_STATE_LISTEN) continue;
        if (!listener_takes(r.local, wanted)) continue;
        (is_any_address(r.local.addr) ? any : exact).push_back(r.owning_pid);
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
