#include "app/utils/loopback_http.h"

#include "app/utils/http_pool.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zephra::utils {

namespace {

using Clock = std::chrono::steady_clock;

// A wait is cut into slices this long, so that a stop is noticed soon.
constexpr auto kStopSlice = std::chrono::milliseconds(100);

int poll_ms(std::chrono::microseconds d) {
    if (d <= std::chrono::microseconds::zero()) return 0;
    return static_cast<int>(std::min<long long>((d.count() + 999) / 1000, 1 << 30));
}

// Waits until `sock` is ready for `events` or `d` has passed; a stop (when
// `stopping` is given) ends the wait early. True when ready.
bool wait_ready(socket_t sock, short events, std::chrono::microseconds d, const std::atomic<bool>* stopping) {
    const auto until = Clock::now() + d;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(until - Clock::now());
        const auto slice = stopping ? std::min<std::chrono::microseconds>(left, kStopSlice) : left;
        pollfd p{sock, events, 0};
        const int r = ::poll(&p, 1, poll_ms(slice));
        if (r > 0) return true;
        if (r < 0 && errno != EINTR) return false;
        if (stopping && *stopping) return false;
        if (left <= std::chrono::microseconds::zero()) return false;
    }
}

bool numeric_end(const sockaddr_storage& sa, std::string& ip, int& port) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (sa.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&sa);
        if (!::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf)) return false;
        port = ntohs(in->sin_port);
    } else if (sa.ss_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&sa);
        if (!::inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf)) return false;
        port = ntohs(in6->sin6_port);
    } else {
        return false;
    }
    ip = buf;
    return true;
}

// One connection as the library reads and writes it. The request head has
// one deadline for all its bytes and a size bound; it ends with the first
// empty line ("\r\n" right after a line feed), which the library reads a
// byte at a time, so what is handed out up to there is exactly the head.
class ConnectionStream final : public httplib::Stream {
public:
    ConnectionStream(socket_t sock, Clock::time_point head_deadline, std::chrono::microseconds read_wait,
                     std::chrono::microseconds write_wait, const std::atomic<bool>& stopping)
        : sock_(sock), head_deadline_(head_deadline), read_wait_(read_wait), write_wait_(write_wait),
          stopping_(stopping) {}

    bool is_readable() const override { return off_ < len_ || wait_ready(sock_, POLLIN, read_limit(), &stopping_); }
    bool is_writable() const override { return wait_ready(sock_, POLLOUT, write_wait_, nullptr); }

    ssize_t read(char* ptr, size_t size) override {
        if (size == 0) return 0;
        if (off_ == len_) {
            if (!wait_ready(sock_, POLLIN, read_limit(), &stopping_)) return -1;
            ssize_t n;
            do {
                n = ::recv(sock_, buf_, sizeof buf_, 0);
            } while (n < 0 && errno == EINTR);
            if (n <= 0) return n;
            off_ = 0;
            len_ = static_cast<std::size_t>(n);
        }
        std::size_t n = std::min(size, len_ - off_);
        if (!head_done_) {
            // Up to the head's end at most, so that the body's bytes do not
            // count against the head's limits.
            std::size_t i = 0;
            while (i < n && !head_done_) {
                tail_ = ((tail_ << 8) | static_cast<unsigned char>(buf_[off_ + i])) & 0xFFFFFFu;
                ++i;
                if (++head_bytes_ > MAX_HEAD_BYTES) return -1;
                head_done_ = tail_ == 0x0A0D0Au;  // "\n\r\n"
            }
            n = i;
        }
        std::memcpy(ptr, buf_ + off_, n);
        off_ += n;
        return static_cast<ssize_t>(n);
    }

    ssize_t write(const char* ptr, size_t size) override {
        if (!wait_ready(sock_, POLLOUT, write_wait_, nullptr)) return -1;
        ssize_t n;
        do {
            n = ::send(sock_, ptr, size, MSG_NOSIGNAL);
        } while (n < 0 && errno == EINTR);
        return n;
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        sockaddr_storage sa{};
        socklen_t len = sizeof sa;
        if (::getpeername(sock_, reinterpret_cast<sockaddr*>(&sa), &len) != 0 || !numeric_end(sa, ip, port)) {
            ip.clear();
            port = 0;
        }
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        sockaddr_storage sa{};
        socklen_t len = sizeof sa;
        if (::getsockname(sock_, reinterpret_cast<sockaddr*>(&sa), &len) != 0 || !numeric_end(sa, ip, port)) {
            ip.clear();
            port = 0;
        }
    }
    socket_t socket() const override { return sock_; }

private:
    // Each read waits at most the read limit; the head's also no longer
    // than what is left of its deadline.
    std::chrono::microseconds read_limit() const {
        if (head_done_) return read_wait_;
        return std::min(read_wait_,
                        std::chrono::duration_cast<std::chrono::microseconds>(head_deadline_ - Clock::now()));
    }

    const socket_t sock_;
    const Clock::time_point head_deadline_;
    const std::chrono::microseconds read_wait_;
    const std::chrono::microseconds write_wait_;
    const std::atomic<bool>& stopping_;
    char buf_[4096];
    std::size_t off_ = 0;
    std::size_t len_ = 0;
    bool head_done_ = false;
    std::uint32_t tail_ = 0;
    std::size_t head_bytes_ = 0;
};

void close_connection(socket_t sock) {
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
}

// The refusal goes out without waiting (it fits the socket's buffer); what
// the caller already sent is read away, so that the close does not reset
// the connection before the refusal is read.
void refuse(socket_t sock, const std::string& refusal) {
    if (!refusal.empty()) ::send(sock, refusal.data(), refusal.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(sock, SHUT_WR);
    char sink[4096];
    for (int i = 0; i < 16 && ::recv(sock, sink, sizeof sink, MSG_DONTWAIT) > 0; ++i) {
    }
    ::close(sock);
}

socket_t open_listener(int family, int port, int* error) {
    const socket_t s = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0) {
        *error = errno;
        return INVALID_SOCKET;
    }
    // Address reuse lets a new server bind at once after the previous one
    // closed; no SO_REUSEPORT, which would let another process listen on
    // the port beside us.
    int yes = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (family == AF_INET) {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_port = htons(static_cast<std::uint16_t>(port));
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof *a;
    } else {
        ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(static_cast<std::uint16_t>(port));
        a->sin6_addr = in6addr_loopback;
        len = sizeof *a;
    }
    // The library's backlog of 5 gets a burst of local connections refused
    // or reset; the system's full backlog takes them.
    if (::bind(s, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(s, SOMAXCONN) != 0) {
        *error = errno;
        ::close(s);
        return INVALID_SOCKET;
    }
    return s;
}

}  // namespace

bool ipv6_loopback_absent(int bind_error) {
    return bind_error == EADDRNOTAVAIL || bind_error == EAFNOSUPPORT || bind_error == EPROTONOSUPPORT;
}

// The library's request handling, reached through its protected entry.
class LoopbackHttp::Engine final : public httplib::Server {
public:
    bool serve(httplib::Stream& strm) {
        bool closed = false;
        return process_request(strm, /*close_connection=*/true, closed, nullptr);
    }
    std::chrono::microseconds read_wait() const {
        return std::chrono::seconds(read_timeout_sec_) + std::chrono::microseconds(read_timeout_usec_);
    }
    std::chrono::microseconds write_wait() const {
        return std::chrono::seconds(write_timeout_sec_) + std::chrono::microseconds(write_timeout_usec_);
    }
};

LoopbackHttp::LoopbackHttp(Settings settings) : settings_(std::move(settings)), engine_(std::make_unique<Engine>()) {
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
}

LoopbackHttp::~LoopbackHttp() {
    stop();
    release();
    for (const int fd : wake_)
        if (fd >= 0) ::close(fd);
}

httplib::Server& LoopbackHttp::http() { return *engine_; }

int LoopbackHttp::bind(Loopback address, int port) {
    int error = 0;
    const socket_t s = open_listener(address == Loopback::ipv4 ? AF_INET : AF_INET6, port, &error);
    if (s == INVALID_SOCKET) return error ? error : EINVAL;
    {
        std::lock_guard lock(m_);
        listeners_.push_back(s);
    }
    wake();
    return 0;
}

void LoopbackHttp::wake() {
    if (wake_[1] >= 0) {
        const char b = 1;
        (void)!::write(wake_[1], &b, 1);
    }
}

void LoopbackHttp::release() {
    std::lock_guard lock(m_);
    for (const socket_t s : listeners_) ::close(s);
    listeners_.clear();
}

bool LoopbackHttp::listen_after_bind() {
    // The wake pipe first, then the listeners as they are now (a bind while
    // serving wakes the loop to take them again).
    std::vector<pollfd> fds;
    auto take_listeners = [&] {
        std::lock_guard lock(m_);
        fds.assign(1, pollfd{wake_[0], POLLIN, 0});
        for (const socket_t s : listeners_) fds.push_back({s, POLLIN, 0});
        return !listeners_.empty() && wake_[0] >= 0;
    };
    if (!take_listeners()) return false;
    running_ = true;
    {
        GrowingTaskQueue workers(settings_.first_workers, settings_.max_workers, GrowingTaskQueue::Order::NewestFirst);
        while (!stop_requested_) {
            const int r = ::poll(fds.data(), fds.size(), -1);
            if (r < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (fds[0].revents) {
                char sink[64];
                while (::read(wake_[0], sink, sizeof sink) > 0) {
                }
                if (stop_requested_) break;
                take_listeners();
                continue;
            }
            for (std::size_t i = 1; i < fds.size(); ++i) {
                // A listener that failed is left out (poll skips a negative
                // descriptor) rather than polled in a busy loop.
                if (fds[i].revents & (POLLERR | POLLHUP | POLLNVAL)) fds[i].fd = -1;
                if (!(fds[i].revents & POLLIN)) continue;
                const socket_t c = ::accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) {
                    // Out of descriptors: let the workers close some first.
                    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                        std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    continue;
                }
                // A reply goes out as a head and a body write; with Nagle's
                // algorithm the body would wait for the caller's delayed
                // acknowledgement (40 ms).
                int yes = 1;
                ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
                // The head's deadline counts from when a worker takes the
                // connection.
                workers.enqueue([this, c] { serve_connection(c, Clock::now()); });
            }
        }
        // Leaving this block runs what is queued: each closes its
        // connection at once, the server stopping.
    }
    // The port is free again as soon as the serving ends.
    release();
    running_ = false;
    return true;
}

void LoopbackHttp::serve_connection(socket_t sock, Clock::time_point started) {
    if (stop_requested_) {
        close_connection(sock);
        return;
    }
    if (!settings_.admit || !settings_.admit(sock)) {
        refuse(sock, settings_.refusal);
        return;
    }
    ConnectionStream strm(sock, started + settings_.head_wait, engine_->read_wait(), engine_->write_wait(),
                          stop_requested_);
    engine_->serve(strm);
    close_connection(sock);
}

void LoopbackHttp::stop() {
    stop_requested_ = true;
    wake();
}

bool LoopbackHttp::is_running() const { return running_; }

}  // namespace zephra::utils
