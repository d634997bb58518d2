// Streamed replies through the request engine (`stream_post`) and the
// gateway client that parses them (`ModelLink::stream_chat`), against a
// loopback server written on raw sockets so that the moment a piece is
// flushed (the write() call) is known exactly:
//  - latency from the server flushing a chunk to the caller holding it: the
//    engine's chunk sink and the gateway client's event sink, beside a bare
//    socket reader of the same stream;
//  - throughput of streams sent as 1-byte chunks (chunked transfer encoding,
//    one chunk per byte) at 1, 5 and 10 MB, so that the cost per byte shows
//    whether reading and parsing stay linear: raw chunks through the engine,
//    and server-sent events parsed by the gateway client, both with short
//    events (100 bytes) and with long ones (64 KiB lines arriving byte by
//    byte); beside the same body in 64 KiB chunks and a bare socket reader.
// A small timing program (not Google Benchmark): it prints two tables.
#include "app/backend/model_link.h"
#include "app/net/net_toolbox.h"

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
#include <functional>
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
            std::snprintf(stamp, sizeof stamp, "data: {\"t\":\"%020lld\"}\n\n", now_ns());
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
    auto p = text.find("\"t\":\"");
    return p == std::string::npos ? 0 : std::stoll(text.substr(p + 5, 20));
}

// --- throughput --------------------------------------------------------

// `bytes` of server-sent events, each `event` bytes long with its blank line:
// data: {"type": "text", "data": "xxxx"}
std::string sse_body(size_t bytes, size_t event) {
    const std::string pre = "data: {\"type\": \"text\", \"data\": \"";
    const std::string post = "\"}\n\n";
    const std::string one = pre + std::string(event - pre.size() - post.size(), 'x') + post;
    std::string body;
    body.reserve(bytes + event);
    while (body.size() + one.size() <= bytes) body += one;
    return body;
}

// The reply of `body` sent as chunks of `piece` bytes, made once so that
// the server only writes (in 1 MB writes) and is never the bottleneck.
std::string wire_form(const std::string& body, size_t piece) {
    std::string w(kHead, sizeof kHead - 1);
    w.reserve(body.size() * (piece == 1 ? 6 : 1) + body.size() / piece * 8 + 64);
    for (size_t at = 0; at < body.size(); at += piece) w += chunk(body.substr(at, std::min(piece, body.size() - at)));
    w += "0\r\n\r\n";
    return w;
}

void serve_bulk(int fd, const std::string& wire) {
    for (size_t at = 0; at < wire.size(); at += 1 << 20)
        if (!write_all(fd, wire.data() + at, std::min<size_t>(1 << 20, wire.size() - at))) return;
}

double engine_seconds(const std::string& url, size_t expect) {
    size_t got = 0;
    const auto t0 = Clock::now();
    net_toolbox().stream_post("/s", Json::object(), options(url), [&](const std::string& c) { got += c.size(); });
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (got != expect) std::fprintf(stderr, "short stream: %zu of %zu bytes\n", got, expect);
    return s;
}

double chat_seconds(const std::string& url, size_t expect_events) {
    backend::ModelLink link(url);
    backend::ChatArgs args;
    args.messages = Json::array({{{"role", "user"}, {"content", "hi"}}});
    size_t events = 0;
    const auto t0 = Clock::now();
    link.stream_chat(args, [&](const backend::GatewayEvent&) { ++events; });
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (events != expect_events) std::fprintf(stderr, "short stream: %zu of %zu events\n", events, expect_events);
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

void row(const std::string& what, size_t bytes, double s) {
    std::printf("| %s | %.3f s | %.1f | %.0f |\n", what.c_str(), s, bytes / s / 1e6, s * 1e9 / bytes);
    std::fflush(stdout);
}

}  // namespace

int main() {
    net_hooks().access_token = [] { return std::string("bench"); };

    // Latency.
    PingPong pp;
    RawServer ping([&](int fd) { pp.serve(fd); });
    std::vector<long long> engine_lat, chat_lat, raw_lat;
    net_toolbox().stream_post("/s", Json::object(), options(ping.url()), [&](const std::string& c) {
        if (long long s = stamp_in(c)) engine_lat.push_back(now_ns() - s);
        pp.take();
    });
    {
        backend::ModelLink link(ping.url());
        backend::ChatArgs args;
        args.messages = Json::array({{{"role", "user"}, {"content", "hi"}}});
        link.stream_chat(args, [&](const backend::GatewayEvent& ev) {
            if (long long s = stamp_in(ev.dump())) chat_lat.push_back(now_ns() - s);
            pp.take();
        });
    }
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
    const Stats se = stats(engine_lat), sc = stats(chat_lat), sr = stats(raw_lat);

    std::printf("Chunk latency, server write() to caller, %d chunks one at a time:\n\n", kPings);
    std::printf("| reader | median | p99 |\n|---|---|---|\n");
    std::printf("| reference: bare socket reader | %.1f us | %.1f us |\n", sr.median_us, sr.p99_us);
    std::printf("| `stream_post` chunk sink | %.1f us | %.1f us |\n", se.median_us, se.p99_us);
    std::printf("| `stream_chat` event sink (line split, JSON parse) | %.1f us | %.1f us |\n\n", sc.median_us,
                sc.p99_us);

    // Throughput.
    std::printf("Throughput, best of 3 (MB = 10^6 bytes of body):\n\n");
    std::printf("| stream | time | MB/s | ns per body byte |\n|---|---|---|---|\n");
    const size_t MB = 1000 * 1000;
    const size_t kLong = 64 * 1024;
    for (size_t mb : {size_t{1}, size_t{5}, size_t{10}}) {
        const std::string short_events = sse_body(mb * MB, 100);
        const std::string long_events = sse_body(mb * MB, kLong);
        const size_t n_short = short_events.size() / 100, n_long = long_events.size() / kLong;
        const std::string s1_wire = wire_form(short_events, 1), l1_wire = wire_form(long_events, 1);
        RawServer s1([&](int fd) { serve_bulk(fd, s1_wire); });
        RawServer l1([&](int fd) { serve_bulk(fd, l1_wire); });
        if (mb == 10) {
            const size_t wire = s1_wire.size();
            row("reference: bare socket reader, 10 MB as 1-byte chunks (" + std::to_string(wire / MB) +
                    " MB on the wire)",
                short_events.size(), best_of(3, [&] { return raw_seconds(s1.port(), wire); }));
            const std::string big_wire = wire_form(short_events, 65536);
            RawServer big([&](int fd) { serve_bulk(fd, big_wire); });
            row("reference: `stream_post`, 10 MB as 64 KiB chunks", short_events.size(),
                best_of(3, [&] { return engine_seconds(big.url(), short_events.size()); }));
            row("reference: `stream_chat`, 10 MB as 64 KiB chunks, 100-byte events", short_events.size(),
                best_of(3, [&] { return chat_seconds(big.url(), n_short); }));
        }
        const std::string m = std::to_string(mb) + " MB";
        row("`stream_post`, " + m + " as 1-byte chunks", short_events.size(),
            best_of(3, [&] { return engine_seconds(s1.url(), short_events.size()); }));
        row("`stream_chat`, " + m + " as 1-byte chunks, 100-byte events", short_events.size(),
            best_of(3, [&] { return chat_seconds(s1.url(), n_short); }));
        row("`stream_chat`, " + m + " as 1-byte chunks, 64 KiB events", long_events.size(),
            best_of(3, [&] { return chat_seconds(l1.url(), n_long); }));
    }
    return 0;
}
