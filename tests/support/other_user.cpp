#include "support/other_user.h"

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

namespace zephra::test {

namespace {

// ---- what the child may do: async-signal-safe calls only ----

void write_all(int fd, const void* data, std::size_t n) {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
}

void send_all(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
}

// A record to the parent: its kind, the length, the bytes.
void report(int fd, char kind, const void* data = nullptr, std::uint32_t n = 0) {
    char head[5];
    head[0] = kind;
    std::memcpy(head + 1, &n, 4);
    write_all(fd, head, 5);
    if (n) write_all(fd, data, n);
}

void fail_and_exit(int fd, char stage) {
    const int e = errno;
    char what[1 + sizeof e];
    what[0] = stage;
    std::memcpy(what + 1, &e, sizeof e);
    report(fd, 'E', what, sizeof what);
    ::_exit(2);
}

// Keeps only the standard streams and `keep`: the child must not hold the
// test's sockets (a listener, an accepted connection) open for it.
void close_inherited(int keep) {
    for (int fd = 3; fd < 4096; ++fd)
        if (fd != keep) ::close(fd);
}

void become(std::uint32_t uid, int report_fd) {
    close_inherited(report_fd);
    if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0 || ::geteuid() != uid)
        fail_and_exit(report_fd, 'S');
}

// The loopback address "127.0.0.1" or "::1" and `port` (made before the
// fork: the child only uses it).
struct LoopbackAddr {
    sockaddr_storage ss{};
    socklen_t len = 0;
    int family = AF_INET;
    const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&ss); }
};

LoopbackAddr loopback(int port, LoopbackHost host = "127.0.0.1") {
    LoopbackAddr a;
    if (std::strcmp(host, "::1") == 0) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&a.ss);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(static_cast<std::uint16_t>(port));
        in6->sin6_addr = in6addr_loopback;
        a.len = sizeof *in6;
        a.family = AF_INET6;
    } else {
        auto* in = reinterpret_cast<sockaddr_in*>(&a.ss);
        in->sin_family = AF_INET;
        in->sin_port = htons(static_cast<std::uint16_t>(port));
        in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.len = sizeof *in;
    }
    return a;
}

// ---- slow senders: what the child (or the thread) does ----

constexpr std::size_t kTrickleReplyCap = 1024;

// One sender's record, written by the sender and reported as it stands.
struct TrickleRecord {
    int fd = -1;
    std::uint32_t sent = 0;
    std::uint8_t closed = 0;
    std::uint8_t failed = 0;  // could not connect
    std::int32_t error = 0;
    std::uint32_t reply_len = 0;
    char reply[kTrickleReplyCap];
};

// What has arrived on an open sender; marks it closed at the end of the
// stream or a reset.
void trickle_drain(TrickleRecord& r) {
    char buf[512];
    for (;;) {
        const ssize_t n = ::recv(r.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            const std::size_t room = kTrickleReplyCap - r.reply_len;
            const std::size_t take = static_cast<std::size_t>(n) < room ? static_cast<std::size_t>(n) : room;
            std::memcpy(r.reply + r.reply_len, buf, take);
            r.reply_len += static_cast<std::uint32_t>(take);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) r.closed = 1;
        return;
    }
}

// Only system calls: the child of a threaded test may do no more.
void trickle_connect(TrickleRecord* records, int count, const LoopbackAddr& to) {
    for (int i = 0; i < count; ++i) {
        TrickleRecord& r = records[i];
        r.fd = ::socket(to.family, SOCK_STREAM, 0);
        if (r.fd < 0 || ::connect(r.fd, to.sa(), to.len) != 0) {
            r.failed = 1;
            r.error = errno;
            if (r.fd >= 0) ::close(r.fd);
            r.fd = -1;
        }
    }
}

void trickle(TrickleRecord* records, int count, const char* head, std::size_t head_len, int gap_ms) {
    for (std::size_t b = 0; b < head_len; ++b) {
        int open = 0;
        for (int i = 0; i < count; ++i) {
            TrickleRecord& r = records[i];
            if (r.fd < 0 || r.closed) continue;
            trickle_drain(r);
            if (r.closed) continue;
            if (::send(r.fd, head + b, 1, MSG_NOSIGNAL) != 1) {
                r.closed = 1;
                continue;
            }
            ++r.sent;
            ++open;
        }
        if (open == 0) break;
        ::poll(nullptr, 0, gap_ms);
    }
    // The whole head sent: the reply and the close, within three seconds.
    for (int round = 0; round < 30; ++round) {
        bool waiting = false;
        for (int i = 0; i < count; ++i) {
            TrickleRecord& r = records[i];
            if (r.fd < 0 || r.closed) continue;
            trickle_drain(r);
            waiting |= !r.closed;
        }
        if (!waiting) break;
        ::poll(nullptr, 0, 100);
    }
    for (int i = 0; i < count; ++i)
        if (records[i].fd >= 0) ::close(records[i].fd);
}

TrickleOutcome outcome_of(const TrickleRecord& r) {
    TrickleOutcome o;
    o.sent = r.sent;
    o.closed = r.closed != 0;
    o.reply.assign(r.reply, r.reply_len);
    if (r.failed) o.error = std::string("connect: ") + std::strerror(r.error);
    return o;
}

// ---- the parent's side ----

struct Record {
    char kind = 0;
    std::string data;
};

bool read_exact(int fd, char* out, std::size_t n, int timeout_ms) {
    while (n > 0) {
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, timeout_ms);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        const ssize_t got = ::read(fd, out, n);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        out += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

// A record's head is one atomic write; its bytes follow at once.
std::optional<Record> read_record(int fd, int timeout_ms) {
    char head[5];
    if (!read_exact(fd, head, 5, timeout_ms)) return std::nullopt;
    std::uint32_t n = 0;
    std::memcpy(&n, head + 1, 4);
    Record r;
    r.kind = head[0];
    r.data.resize(n);
    if (n && !read_exact(fd, r.data.data(), n, 5000)) return std::nullopt;
    return r;
}

std::string error_text(const Record& r) {
    if (r.data.size() < 1 + sizeof(int)) return "the child failed";
    int e = 0;
    std::memcpy(&e, r.data.data() + 1, sizeof e);
    const char* stage = r.data[0] == 'S' ? "could not switch to the other user" : "socket call failed";
    return std::string(stage) + ": " + std::strerror(e);
}

std::uint32_t pick_uid() {
    for (std::uint32_t uid = 65000; uid < 65500; ++uid)
        if (!::getpwuid(uid) && !::getgrgid(uid)) return uid;
    return 65000;
}

}  // namespace

std::uint32_t other_uid() {
    static const std::uint32_t uid = pick_uid();
    return uid;
}

std::optional<std::string> other_user_unavailable() {
    static std::once_flag once;
    static std::optional<std::string> why;
    std::call_once(once, [] {
        if (::geteuid() != 0) {
            why = "a process of another user needs root to switch to it (the tests run as root in CI)";
            return;
        }
        // Some containers keep root without the right to change ids.
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            why = std::string("pipe: ") + std::strerror(errno);
            return;
        }
        const std::uint32_t uid = other_uid();
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(fds[0]);
            become(uid, fds[1]);
            report(fds[1], 'K');
            ::_exit(0);
        }
        ::close(fds[1]);
        const auto r = read_record(fds[0], 10000);
        ::close(fds[0]);
        int status = 0;
        if (pid > 0) ::waitpid(pid, &status, 0);
        if (!r) why = "the child that switches users did not answer";
        else if (r->kind != 'K') why = error_text(*r);
    });
    return why;
}

OtherUserReply exchange_as_other_user(int port, const std::string& head, const std::string& body,
                                      int body_delay_ms, LoopbackHost host) {
    OtherUserReply out;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        out.error = std::string("pipe: ") + std::strerror(errno);
        return out;
    }
    const std::uint32_t uid = other_uid();
    const LoopbackAddr addr = loopback(port, host);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        become(uid, fds[1]);
        const int s = ::socket(addr.family, SOCK_STREAM, 0);
        if (s < 0) fail_and_exit(fds[1], 'N');
        if (::connect(s, addr.sa(), addr.len) != 0) fail_and_exit(fds[1], 'N');
        report(fds[1], 'C');
        send_all(s, head.data(), head.size());
        if (!body.empty()) {
            if (body_delay_ms > 0) ::poll(nullptr, 0, body_delay_ms);
            send_all(s, body.data(), body.size());
        }
        char buf[16384];
        for (;;) {
            pollfd p{s, POLLIN, 0};
            if (::poll(&p, 1, 10000) <= 0) break;
            const ssize_t n = ::recv(s, buf, sizeof buf, 0);
            if (n <= 0) break;
            report(fds[1], 'D', buf, static_cast<std::uint32_t>(n));
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    if (pid < 0) {
        ::close(fds[0]);
        out.error = std::string("fork: ") + std::strerror(errno);
        return out;
    }
    while (const auto r = read_record(fds[0], 20000)) {
        if (r->kind == 'E') out.error = error_text(*r);
        if (r->kind == 'C') out.connected = true;
        if (r->kind == 'D') out.reply += r->data;
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return out;
}

OtherUserListener::OtherUserListener(int port, LoopbackHost host) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        error_ = std::string("pipe: ") + std::strerror(errno);
        return;
    }
    const std::uint32_t uid = other_uid();
    const LoopbackAddr addr = loopback(port, host);
    pid_ = ::fork();
    if (pid_ == 0) {
        ::close(fds[0]);
        become(uid, fds[1]);
        const int s = ::socket(addr.family, SOCK_STREAM, 0);
        if (s < 0) fail_and_exit(fds[1], 'N');
        int yes = 1;
        ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        if (addr.family == AF_INET6) ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
        if (::bind(s, addr.sa(), addr.len) != 0 || ::listen(s, 16) != 0)
            fail_and_exit(fds[1], 'N');
        report(fds[1], 'L');
        char buf[16384];
        for (;;) {
            const int c = ::accept(s, nullptr, nullptr);
            if (c < 0) continue;
            report(fds[1], 'A');
            for (;;) {
                pollfd p{c, POLLIN, 0};
                if (::poll(&p, 1, 2000) <= 0) break;
                const ssize_t n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                report(fds[1], 'D', buf, static_cast<std::uint32_t>(n));
            }
            ::close(c);
        }
    }
    ::close(fds[1]);
    report_fd_ = fds[0];
    if (pid_ < 0) {
        error_ = std::string("fork: ") + std::strerror(errno);
        return;
    }
    const auto first = read_record(report_fd_, 10000);
    if (!first) error_ = "the listening child did not answer";
    else if (first->kind == 'E') error_ = error_text(*first);
    else listening_ = first->kind == 'L';
}

OtherUserListener::~OtherUserListener() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    if (report_fd_ >= 0) ::close(report_fd_);
}

void OtherUserListener::drain(int wait_ms) {
    if (report_fd_ < 0) return;
    int wait = wait_ms;
    while (const auto r = read_record(report_fd_, wait)) {
        wait = 0;
        if (r->kind == 'A') ++connections_;
        if (r->kind == 'D') received_ += r->data;
    }
}

int OtherUserListener::connections(int wait_ms) {
    drain(connections_ ? 0 : wait_ms);
    return connections_;
}

std::string OtherUserListener::received() {
    drain();
    return received_;
}

struct SlowSenders::State {
    std::vector<TrickleRecord> records;
    std::string head;
    LoopbackAddr to;
    int gap_ms = 0;
    pid_t pid = -1;
    int report_fd = -1;
    std::thread thread;
    std::string error;
    bool finished = false;
    std::vector<TrickleOutcome> outcomes;
};

SlowSenders::SlowSenders(int port, int connections, std::string head, int byte_gap_ms, bool as_other_user)
    : state_(std::make_unique<State>()) {
    State& st = *state_;
    st.records.resize(static_cast<std::size_t>(connections));
    st.head = std::move(head);
    st.to = loopback(port);
    st.gap_ms = byte_gap_ms;
    const int count = static_cast<int>(st.records.size());
    if (!as_other_user) {
        trickle_connect(st.records.data(), count, st.to);
        st.thread = std::thread([&st, count] { trickle(st.records.data(), count, st.head.data(), st.head.size(), st.gap_ms); });
        return;
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        st.error = std::string("pipe: ") + std::strerror(errno);
        return;
    }
    const std::uint32_t uid = other_uid();
    st.pid = ::fork();
    if (st.pid == 0) {
        ::close(fds[0]);
        become(uid, fds[1]);
        trickle_connect(st.records.data(), count, st.to);
        report(fds[1], 'C');
        trickle(st.records.data(), count, st.head.data(), st.head.size(), st.gap_ms);
        for (const TrickleRecord& r : st.records) report(fds[1], 'T', &r, sizeof r);
        ::_exit(0);
    }
    ::close(fds[1]);
    st.report_fd = fds[0];
    if (st.pid < 0) {
        st.error = std::string("fork: ") + std::strerror(errno);
        return;
    }
    // Every connection is made before the constructor returns.
    const auto connected = read_record(st.report_fd, 20000);
    if (!connected) st.error = "the slow senders' child did not answer";
    else if (connected->kind == 'E') st.error = error_text(*connected);
}

SlowSenders::~SlowSenders() {
    finish();
    if (state_->report_fd >= 0) ::close(state_->report_fd);
}

std::vector<TrickleOutcome> SlowSenders::finish() {
    State& st = *state_;
    if (st.finished) return st.outcomes;
    st.finished = true;
    if (st.thread.joinable()) {
        st.thread.join();
        for (const TrickleRecord& r : st.records) st.outcomes.push_back(outcome_of(r));
        return st.outcomes;
    }
    if (st.pid > 0) {
        // The child reports when every sender is done: at most the whole
        // head's time and three seconds.
        const int wait_ms = static_cast<int>(st.head.size()) * st.gap_ms + 20000;
        while (const auto r = read_record(st.report_fd, wait_ms)) {
            if (r->kind == 'E') st.error = error_text(*r);
            if (r->kind != 'T' || r->data.size() != sizeof(TrickleRecord)) continue;
            TrickleRecord rec;
            std::memcpy(&rec, r->data.data(), sizeof rec);
            st.outcomes.push_back(outcome_of(rec));
        }
        ::kill(st.pid, SIGKILL);
        int status = 0;
        ::waitpid(st.pid, &status, 0);
    }
    if (!st.error.empty())
        for (auto& o : st.outcomes) o.error = st.error;
    if (st.outcomes.empty() && !st.error.empty()) st.outcomes.push_back({0, false, {}, st.error});
    return st.outcomes;
}

OtherUserChild::OtherUserChild(const std::function<int()>& act) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        error_ = std::string("pipe: ") + std::strerror(errno);
        return;
    }
    const std::uint32_t uid = other_uid();
    pid_ = ::fork();
    if (pid_ == 0) {
        ::close(fds[0]);
        become(uid, fds[1]);
        const int answer = act();
        report(fds[1], 'R', &answer, sizeof answer);
        // Stay until killed: what `act` opened stays open.
        for (;;) ::pause();
    }
    ::close(fds[1]);
    if (pid_ < 0) {
        ::close(fds[0]);
        error_ = std::string("fork: ") + std::strerror(errno);
        return;
    }
    const auto r = read_record(fds[0], 10000);
    ::close(fds[0]);
    if (!r) {
        error_ = "the child of the other user did not answer";
    } else if (r->kind == 'E') {
        error_ = error_text(*r);
    } else if (r->kind == 'R' && r->data.size() == sizeof(int)) {
        int answer = 0;
        std::memcpy(&answer, r->data.data(), sizeof answer);
        if (answer != 0) error_ = std::string("as the other user: ") + std::strerror(answer);
    } else {
        error_ = "the child of the other user answered nonsense";
    }
}

OtherUserChild::~OtherUserChild() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
}

std::string as_other_user(const std::function<int()>& act) { return OtherUserChild(act).error(); }

}  // namespace zephra::test
