// The Linux look-up of a TCP socket's owner in the kernel's socket table.
//
// First through sock_diag netlink: one exact query by the socket's four
// ends (the kernel finds it by hash, however many sockets there are); for a
// listener, the same query without a peer, which the kernel answers with the
// listener it would hand a connection to. Where netlink is not available (a
// sandbox that forbids it, a kernel without the TCP diag module), the text
// tables /proc/net/tcp and tcp6 are read instead. Both tables are those of
// this process's network namespace, their uids those of its user namespace.
//
// The uid of a socket is the user that created it; an accepted connection
// inherits its listener's. A socket no open file holds any more (inode 0: a
// time-wait remnant, a connection its process has closed) reports uid 0 or a
// stale owner, so it counts as not found.
//
// The text tables are no snapshot: the kernel writes them a page at a time
// and lets go of its hash table between pages, so a socket can be missed by
// one reading while other sockets come and go. A socket not found alive is
// looked for again in a fresh reading before it counts as gone.

#include "app/platform/socket_owner_p.h"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace zephra::platform {

namespace {

// What one look-up in a table found.
struct Found {
    std::uint32_t uid = 0;
    std::uint64_t inode = 0;
    bool exact = true;  // a listener bound to the wanted address, not to every one
};

enum class Outcome { found, not_found, failed };

// ---- /proc/net/tcp and tcp6 ----

std::optional<std::uint64_t> hex_value(std::string_view text) {
    std::uint64_t v = 0;
    if (text.empty() || text.size() > 16) return std::nullopt;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), v, 16);
    if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
    return v;
}

// "0100007F:1F90" or 32 hex digits and a port. Each group of 8 digits is a
// 32-bit word as this machine holds it, printed in host order.
std::optional<IpPort> proc_endpoint(std::string_view field) {
    const auto colon = field.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view addr = field.substr(0, colon);
    const auto port = hex_value(field.substr(colon + 1));
    if (!port || *port > 0xffff || (addr.size() != 8 && addr.size() != 32)) return std::nullopt;
    std::array<std::uint8_t, 16> bytes{};
    for (std::size_t i = 0; i < addr.size(); i += 8) {
        const auto word = hex_value(addr.substr(i, 8));
        if (!word) return std::nullopt;
        const auto w = static_cast<std::uint32_t>(*word);
        std::memcpy(bytes.data() + i / 2, &w, 4);
    }
    IpPort ep;
    if (addr.size() == 8) {
        std::array<std::uint8_t, 4> v4{};
        std::memcpy(v4.data(), bytes.data(), 4);
        ep.addr = ipv4_mapped(v4);
    } else {
        ep.addr = bytes;
    }
    ep.port = static_cast<std::uint16_t>(*port);
    return ep;
}

std::vector<std::string_view> fields_of(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        const std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        if (i > start) out.push_back(line.substr(start, i - start));
    }
    return out;
}

ProcTableReader& proc_reader_override() {
    static ProcTableReader reader;
    return reader;
}
std::mutex g_proc_reader_mutex;

// Hands each line of `path` to `line` until it answers false. False when
// the table cannot be opened.
bool read_proc_table(const char* path, int reading, const std::function<bool(std::string_view)>& line) {
    ProcTableReader over;
    {
        std::lock_guard lock(g_proc_reader_mutex);
        over = proc_reader_override();
    }
    if (over) {
        const auto text = over(path, reading);
        if (!text) return false;
        std::string_view rest(*text);
        while (!rest.empty()) {
            const auto nl = rest.find('\n');
            if (!line(rest.substr(0, nl))) break;
            rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        }
        return true;
    }
    std::ifstream in(path);
    if (!in) return false;
    std::string text;
    while (std::getline(in, text))
        if (!line(text)) break;
    return true;
}

// `live_match_ends`: a live row that matches is the only one there can be
// (a connection's four ends), so the reading stops there.
Outcome proc_find(const std::function<bool(const ProcTcpRow&)>& match, bool live_match_ends, int reading,
                  std::vector<Found>* found, std::string* why) {
    bool read_any = false;
    bool done = false;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        if (done) break;
        read_any |= read_proc_table(table, reading, [&](std::string_view text) {
            const auto row = parse_proc_tcp_row(text);
            if (row && match(*row)) {
                found->push_back({row->uid, row->inode, !is_any_address(row->local.addr)});
                done = live_match_ends && row->inode != 0;
            }
            return !done;
        });
    }
    if (!read_any) {
        *why = "the kernel's socket tables cannot be read";
        return Outcome::failed;
    }
    return found->empty() ? Outcome::not_found : Outcome::found;
}

// ---- sock_diag netlink ----

// Set once netlink has answered with a socket: from then on its "no such
// socket" is believed (before that it may mean that the TCP diag module is
// missing, which the kernel answers the same way).
std::atomic<bool> g_netlink_answers{false};
std::atomic<bool> g_use_netlink{true};

class NetlinkSocket {
public:
    NetlinkSocket() {
        fd_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
        if (fd_ < 0) return;
        // The kernel answers at once; the bound only guards against a
        // sandbox that swallows the request.
        timeval tv{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~NetlinkSocket() {
        if (fd_ >= 0) ::close(fd_);
    }
    NetlinkSocket(const NetlinkSocket&) = delete;
    NetlinkSocket& operator=(const NetlinkSocket&) = delete;
    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

void put_address(const IpPort& ep, bool v4, __be16* port, __be32 addr[4]) {
    *port = htons(ep.port);
    if (v4)
        std::memcpy(&addr[0], ep.addr.data() + 12, 4);
    else
        std::memcpy(addr, ep.addr.data(), 16);
}

IpPort answered_endpoint(std::uint8_t family, __be16 port, const __be32 addr[4]) {
    IpPort ep;
    ep.port = ntohs(port);
    if (family == AF_INET) {
        std::array<std::uint8_t, 4> v4{};
        std::memcpy(v4.data(), &addr[0], 4);
        ep.addr = ipv4_mapped(v4);
    } else {
        std::memcpy(ep.addr.data(), addr, 16);
    }
    return ep;
}

bool is_v4(const IpPort& ep) {
    static const std::array<std::uint8_t, 12> kPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(ep.addr.data(), kPrefix.data(), kPrefix.size()) == 0;
}

// Sends one exact query and hands the socket answered to `take`. Errors:
// the kernel's code in `error` (ENOENT: no such socket).
Outcome netlink_ask(std::uint8_t family, std::uint32_t states, const inet_diag_sockid& id,
                    const std::function<void(const inet_diag_msg&)>& take, int* error) {
    NetlinkSocket nl;
    if (!nl.ok()) {
        *error = errno;
        return Outcome::failed;
    }
    struct {
        nlmsghdr head;
        inet_diag_req_v2 body;
    } req{};
    req.head.nlmsg_len = sizeof req;
    req.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    req.head.nlmsg_flags = NLM_F_REQUEST;
    req.head.nlmsg_seq = 1;
    req.body.sdiag_family = family;
    req.body.sdiag_protocol = IPPROTO_TCP;
    req.body.idiag_states = states;
    req.body.id = id;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(nl.fd(), &req, sizeof req, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
        *error = errno;
        return Outcome::failed;
    }
    alignas(nlmsghdr) char buf[16384];
    for (;;) {
        const ssize_t n = ::recv(nl.fd(), buf, sizeof buf, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            *error = errno;
            return Outcome::failed;
        }
        if (n == 0) {
            *error = EPROTO;
            return Outcome::failed;
        }
        int left = static_cast<int>(n);
        for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
            if (h->nlmsg_type == NLMSG_DONE) return Outcome::found;
            if (h->nlmsg_type == NLMSG_ERROR) {
                const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
                if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) {
                    *error = EPROTO;
                    return Outcome::failed;
                }
                *error = -e->error;
                return e->error == -ENOENT ? Outcome::not_found : Outcome::failed;
            }
            if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
            // An exact query answers one socket and no end marker.
            take(*static_cast<const inet_diag_msg*>(NLMSG_DATA(h)));
            return Outcome::found;
        }
    }
}

Outcome netlink_exact(const IpPort& local, const IpPort& remote, std::vector<Found>* found, int* error) {
    const bool v4 = is_v4(local) && is_v4(remote);
    inet_diag_sockid id{};
    put_address(local, v4, &id.idiag_sport, id.idiag_src);
    put_address(remote, v4, &id.idiag_dport, id.idiag_dst);
    id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    const std::uint8_t family = v4 ? AF_INET : AF_INET6;
    const Outcome o = netlink_ask(family, ~0u, id,
                                  [&](const inet_diag_msg& m) {
                                      // The kernel falls back to a listener on the
                                      // local port: only the exact socket counts.
                                      if (m.idiag_state == kLinuxTcpListen) return;
                                      if (!(answered_endpoint(m.idiag_family, m.id.idiag_sport, m.id.idiag_src) == local))
                                          return;
                                      if (!(answered_endpoint(m.idiag_family, m.id.idiag_dport, m.id.idiag_dst) == remote))
                                          return;
                                      found->push_back({m.idiag_uid, m.idiag_inode});
                                  },
                                  error);
    if (o == Outcome::found) {
        g_netlink_answers = true;
        return found->empty() ? Outcome::not_found : Outcome::found;
    }
    return o;
}

// The listener the kernel would hand a connection to `wanted`: the exact
// query with no peer finds no connection and falls back to the listeners,
// chosen as for an incoming connection (a bound address before every
// address, an IPv6-only socket never for IPv4).
Outcome netlink_listener(const IpPort& wanted, std::vector<Found>* found, int* error) {
    const bool v4 = is_v4(wanted);
    inet_diag_sockid id{};
    put_address(wanted, v4, &id.idiag_sport, id.idiag_src);
    id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    const Outcome o = netlink_ask(v4 ? AF_INET : AF_INET6, 1u << kLinuxTcpListen, id,
                                  [&](const inet_diag_msg& m) {
                                      if (m.idiag_state != kLinuxTcpListen) return;
                                      const IpPort at =
                                          answered_endpoint(m.idiag_family, m.id.idiag_sport, m.id.idiag_src);
                                      if (listener_takes(at, wanted)) found->push_back({m.idiag_uid, m.idiag_inode});
                                  },
                                  error);
    if (o == Outcome::found) {
        g_netlink_answers = true;
        return found->empty() ? Outcome::not_found : Outcome::found;
    }
    return o;
}

// ---- the answer ----

// Listeners: one bound to the wanted address takes the connection before
// one bound to every address (an IPv6-only one can sit beside it), so when
// there is one, only those count.
OwnerAnswer answer_of(Outcome outcome, const std::vector<Found>& found, const std::string& why) {
    if (outcome == Outcome::failed) return {SocketOwner::unknown, why};
    if (outcome == Outcome::not_found) return {SocketOwner::unknown, "no such socket"};
    const std::uint32_t me = ::geteuid();
    bool any_exact = false;
    for (const Found& f : found) any_exact = any_exact || f.exact;
    bool ours = false;
    for (const Found& f : found) {
        if (f.inode == 0 || (any_exact && !f.exact)) continue;
        if (f.uid != me) return {SocketOwner::other_user, "uid " + std::to_string(f.uid)};
        ours = true;
    }
    if (!ours) return {SocketOwner::unknown, "no process holds the socket any more"};
    return {SocketOwner::this_user, "uid " + std::to_string(me)};
}

std::string netlink_failure(int error) { return std::string("sock_diag: ") + std::strerror(error); }

// Readings of the text tables before a socket not found alive counts as
// gone: one missed by a reading (see the top of this file) is there in the
// next. Another user's socket is answered at the first reading.
constexpr int kProcReadings = 4;

OwnerAnswer proc_answer(const std::function<bool(const ProcTcpRow&)>& match, bool live_match_ends, int netlink_error) {
    OwnerAnswer answer;
    for (int reading = 0; reading < kProcReadings; ++reading) {
        std::vector<Found> found;
        std::string why;
        const Outcome o = proc_find(match, live_match_ends, reading, &found, &why);
        if (o == Outcome::failed && netlink_error) why += "; " + netlink_failure(netlink_error);
        answer = answer_of(o, found, why);
        if (o == Outcome::failed || answer.owner != SocketOwner::unknown) break;
    }
    return answer;
}

}  // namespace

std::optional<ProcTcpRow> parse_proc_tcp_row(std::string_view line) {
    const auto f = fields_of(line);
    // sl local rem st tx:rx tr:tm retrnsmt uid timeout inode ...
    if (f.size() < 10 || f[0].empty() || f[0].back() != ':') return std::nullopt;
    const auto local = proc_endpoint(f[1]);
    const auto remote = proc_endpoint(f[2]);
    const auto state = hex_value(f[3]);
    std::uint32_t uid = 0;
    std::uint64_t inode = 0;
    const auto uid_r = std::from_chars(f[7].data(), f[7].data() + f[7].size(), uid);
    const auto inode_r = std::from_chars(f[9].data(), f[9].data() + f[9].size(), inode);
    if (!local || !remote || !state || *state > 0xff || uid_r.ec != std::errc() ||
        uid_r.ptr != f[7].data() + f[7].size() || inode_r.ec != std::errc() ||
        inode_r.ptr != f[9].data() + f[9].size())
        return std::nullopt;
    if ((f[1].size() == 13) != (f[2].size() == 13)) return std::nullopt;  // one family per row
    ProcTcpRow row;
    row.local = *local;
    row.remote = *remote;
    row.state = static_cast<int>(*state);
    row.uid = uid;
    row.inode = inode;
    return row;
}

void set_linux_netlink_for_tests(bool use) { g_use_netlink = use; }

void set_proc_table_reader_for_tests(ProcTableReader reader) {
    std::lock_guard lock(g_proc_reader_mutex);
    proc_reader_override() = std::move(reader);
}

OwnerAnswer linux_tcp_socket_owner(const TcpEnds& socket) {
    const auto la = parse_ip(socket.local_host);
    const auto ra = parse_ip(socket.remote_host);
    if (!la || !ra) return {SocketOwner::unknown, "not a numeric address"};
    const IpPort local{*la, socket.local_port};
    const IpPort remote{*ra, socket.remote_port};
    std::vector<Found> found;
    int error = 0;
    Outcome o = g_use_netlink ? netlink_exact(local, remote, &found, &error) : Outcome::failed;
    if (o == Outcome::found || (o == Outcome::not_found && g_netlink_answers)) return answer_of(o, found, {});
    return proc_answer(
        [&](const ProcTcpRow& r) { return r.state != kLinuxTcpListen && r.local == local && r.remote == remote; },
        /*live_match_ends=*/true, error);
}

OwnerAnswer linux_tcp_listener_owner(const std::string& host, std::uint16_t port) {
    const auto addr = parse_ip(host);
    if (!addr) return {SocketOwner::unknown, "not a numeric address"};
    const IpPort wanted{*addr, port};
    std::vector<Found> found;
    int error = 0;
    Outcome o = g_use_netlink ? netlink_listener(wanted, &found, &error) : Outcome::failed;
    if (o == Outcome::found || (o == Outcome::not_found && g_netlink_answers)) return answer_of(o, found, {});
    return proc_answer(
        [&](const ProcTcpRow& r) { return r.state == kLinuxTcpListen && listener_takes(r.local, wanted); },
        /*live_match_ends=*/false, error);
}

}  // namespace zephra::platform
