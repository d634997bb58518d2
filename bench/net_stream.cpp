// Streamed replies through the request engine (`stream_post`), against a
// loopback server written on raw sockets so that the moment a piece is
// flushed (the write() call) is known exactly:
//  - latency from the server flushing a chunk to the engine's caller holding
//    its text, beside a bare socket reader of the same stream;
//  - throughput of a stream sent as 1-byte chunks (chunked transfer
//    encoding, one chunk per byte) at 1, 4 and 10 MB, so that the cost per
//    byte shows whether it stays linear, beside the same body in 64 KiB
//    chunks and a bare socket reader.
// A small timing program (not Google Benchmark): it prints one table.
#include "app/net_toolbox.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace zephra;
using Clock = std::chrono::steady_clock;

namespace {

long long now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

bool write_all(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Reads one request (headers and a Content-Length body).
void read_request(int fd) {
    std::string buf;
    char tmp[4096];
    size_t header_end = std::string::npos;
    while (header_end == std::string::npos) {
        ssize_t r = ::recv(fd, tmp, sizeof tmp, 0);
        if (r <= 0) return;
        buf.append(tmp, static_cast<size_t>(r));
        header_end = buf.find("\r\n\r\n");
    }
    size_t len = 0;
    std::string lower = buf.substr(0, header_end);
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (auto p = lower.find("content-length:"); p != std::string::npos) len = std::stoul(lower.substr(p + 15));
    while (buf.size() < header_end + 4 + len) {
        ssize_t r = ::recv(fd, tmp, sizeof tmp, 0);
        if (r <= 0) return;
        buf.append(tmp, static_cast<size_t>(r));
    }
}

const char kHead[] = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";

std::string chunk(const std::string& data) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return size + data + "\r\n";
}

// A one-connection-at-a-time server; `serve` writes the reply of each.
class RawServer {
public:
    explicit RawServer(std::function<void(int fd)> serve) : serve_(std::move(serve)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t l = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &l);
        port_ = ntohs(a.sin_port);
        ::listen(fd_, 8);
        thread_ = std::thread([this] {
            for (;;) {
                int c = ::accept(fd_, nullptr, nullptr);
                if (c < 0) return;
                int one = 1;
                ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                read_request(c);
                serve_(c);
                ::shutdown(c, SHUT_RDWR);
                ::close(c);
            }
        });
    }
    ~RawServer() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    int port() const { return port_; }

private:
    std::function<void(int)> serve_;
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
};

// A bare client: sends a POST and hands the raw bytes it reads to `on_bytes`.
void raw_client(int port, const std::function<bool(const char*, size_t)>& on_bytes) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    const std::string req = "POST /s HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}";
    write_all(fd, req.data(), req.size());
    char buf[65536];
    for (;;) {
        ssize_t r = ::recv(fd, buf, sizeof buf, 0);
        if (r <= 0) break;
        if (!on_bytes(buf, static_cast<size_t>(r))) break;
    }
    ::close(fd);
}

RequestOptions options(const std::string& base) {
    RequestOptions o;
    o.base_url = base;
    o.encrypt_request = false;
    o.timeout = Timeout(5.0, 30.0, 30.0, 5.0);
    return o;
}

// --- latency -----------------------------------------------------------

constexpr int kPings = 2000;

// Ping-pong: the server stamps each chunk with the time of its write() and
// waits until the reader has taken it before writing the next.
struct PingPong {
    std::mutex m;
    std::condition_variable cv;
    int taken = 0;
    void take() {
        std::lock_guard<std::mutex> l(m);
        ++taken;
        cv.notify_all();
    }
    void serve(int fd) {
        {
            std::lock_guard<std::mutex> l(m);
            taken = 0;
        }
        write_all(fd, kHead, sizeof kHead - 1);
        for (int i = 0; i < kPings; ++i) {
            // The stamp is taken just before the write() that flushes it.
            char stamp[64];
            std::snprintf(stamp, sizeof stamp, "data: %020lld\n\n", now_ns());
            const std::string c = chunk(stamp);
            if (!write_all(fd, c.data(), c.size())) return;
            std::unique_lock<std::mutex> l(m);
            if (!cv.wait_for(l, std::chrono::seconds(5), [&] { return taken > i; })) return;
        }
        write_all(fd, "0\r\n\r\n", 5);
    }
};

struct Stats {
    double median_us, p99_us;
};

Stats stats(std::vector<long long> v) {
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2] / 1000.0, v[v.size() * 99 / 100] / 1000.0};
}

long long stamp_in(const std::string& text) {
    auto p = text.find("data: ");
    return p == std::string::npos ? 0 : std::stoll(text.substr(p + 6, 20));
}

// --- throughput --------------------------------------------------------

// Sends `bytes` bytes of body as chunks of `piece` bytes, batched into large
// writes so that the server is never the bottleneck.
void serve_bulk(int fd, size_t bytes, size_t piece) {
    write_all(fd, kHead, sizeof kHead - 1);
    std::string batch;
    batch.reserve(1 << 20);
    const std::string one = chunk(std::string(piece, 'x'));
    size_t sent = 0;
    while (sent < bytes) {
        const size_t n = std::min(piece, bytes - sent);
        batch += n == piece ? one : chunk(std::string(n, 'x'));
        sent += n;
        if (batch.size() >= (1 << 20)) {
            if (!write_all(fd, batch.data(), batch.size())) return;
            batch.clear();
        }
    }
    batch += "0\r\n\r\n";
    write_all(fd, batch.data(), batch.size());
}

double engine_seconds(const std::string& url, size_t expect) {
    size_t got = 0;
    const auto t0 = Clock::now();
    net_toolbox().stream_post("/s", Json::object(), options(url), [&](const std::string& c) { got += c.size(); });
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (got != expect) std::fprintf(stderr, "short stream: %zu of %zu bytes\n", got, expect);
    return s;
}

double raw_seconds(int port, size_t wire_bytes) {
    size_t got = 0;
    const auto t0 = Clock::now();
    raw_client(port, [&](const char*, size_t n) {
        got += n;
        return got < wire_bytes;
    });
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

template <class F>
double best_of(int runs, F f) {
    double best = 1e9;
    for (int i = 0; i < runs; ++i) best = std::min(best, f());
    return best;
}

}  // namespace

int main() {
    net_hooks().access_token = [] { return std::string("bench"); };

    // Latency.
    PingPong pp;
    RawServer ping([&](int fd) { pp.serve(fd); });
    std::vector<long long> engine_lat, raw_lat;
    net_toolbox().stream_post("/s", Json::object(), options(ping.url()), [&](const std::string& c) {
        if (long long s = stamp_in(c)) engine_lat.push_back(now_ns() - s);
        pp.take();
    });
    std::string pending;
    raw_client(ping.port(), [&](const char* p, size_t n) {
        pending.append(p, n);
        for (;;) {
            auto e = pending.find("\n\n");
            if (e == std::string::npos) break;
            if (long long s = stamp_in(pending.substr(0, e))) raw_lat.push_back(now_ns() - s);
            pending.erase(0, e + 2);
            pp.take();
        }
        return static_cast<int>(raw_lat.size()) < kPings;
    });
    const Stats se = stats(engine_lat), sr = stats(raw_lat);

    std::printf("Chunk latency, server write() to caller, %d chunks one at a time:\n", kPings);
    std::printf("| reader | median | p99 |\n|---|---|---|\n");
    std::printf("| reference: bare socket reader | %.1f us | %.1f us |\n", sr.median_us, sr.p99_us);
    std::printf("| `stream_post` chunk sink | %.1f us | %.1f us |\n\n", se.median_us, se.p99_us);

    // Throughput.
    std::printf("Throughput (best of 3):\n| stream | time | MB/s | ns per body byte |\n|---|---|---|---|\n");
    const size_t MB = 1000 * 1000;
    for (size_t mb : {size_t{1}, size_t{4}, size_t{10}}) {
        const size_t bytes = mb * MB;
        RawServer bulk([&](int fd) { serve_bulk(fd, bytes, 1); });
        const size_t wire = (sizeof kHead - 1) + bytes * 6 + 5;
        if (mb == 10) {
            const double r = best_of(3, [&] { return raw_seconds(bulk.port(), wire); });
            std::printf("| reference: bare socket reader, %zu MB as 1-byte chunks (%zu MB on the wire) | %.3f s | %.0f | %.1f |\n",
                        mb, wire / MB, r, bytes / r / MB, r * 1e9 / bytes);
            RawServer big([&](int fd) { serve_bulk(fd, bytes, 65536); });
            const double b = best_of(3, [&] { return engine_seconds(big.url(), bytes); });
            std::printf("| reference: `stream_post`, %zu MB as 64 KiB chunks | %.3f s | %.0f | %.1f |\n", mb, b,
                        bytes / b / MB, b * 1e9 / bytes);
        }
        const double e = best_of(3, [&] { return engine_seconds(bulk.url(), bytes); });
        std::printf("| `stream_post`, %zu MB as 1-byte chunks | %.3f s | %.1f | %.1f |\n", mb, e, bytes / e / MB,
                    e * 1e9 / bytes);
    }
    return 0;
}
