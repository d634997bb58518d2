#pragma once

// The loopback HTTP server our local listeners (the MCP endpoint, the
// sign-in listener) run: cpp-httplib parses and routes the requests, the
// listening sockets, the accept loop and the reading of each connection are
// ours, because the library's own waits are per read (a caller that sends a
// byte every half second holds its worker for ever) and it looks at a
// connection only once its whole request head has arrived.
//
// - Every accepted connection is first put to `admit`, from its socket
//   alone, before a byte of it is read: a refused caller gets `refusal` (a
//   whole HTTP response) and the connection is closed, so it never holds a
//   worker while it waits.
// - The request head (request line and headers) must be complete within
//   `head_wait` of the accept, however its bytes trickle in, and is at most
//   MAX_HEAD_BYTES; the body's reads and the reply's writes each wait at
//   most the read and write limits set on `http()`.
// - One request per connection.
// - The workers are a GrowingTaskQueue, newest connection first.

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zephra::utils {

inline constexpr std::size_t MAX_HEAD_BYTES = 64 * 1024;

// The loopback addresses a server can hold.
enum class Loopback { ipv4, ipv6 };  // 127.0.0.1, [::1]

// A failed bind of [::1] (its error number) because the system has no IPv6
// loopback (no IPv6, or none on the loopback interface): there is no [::1]
// anyone could listen on.
bool ipv6_loopback_absent(int bind_error);

class LoopbackHttp final {
public:
    // Decides on an accepted connection (its socket) before anything of it
    // is read.
    using Admit = std::function<bool(socket_t)>;

    struct Settings {
        std::size_t first_workers = 4;
        std::size_t max_workers = 256;
        std::chrono::milliseconds head_wait{2000};
        Admit admit;
        std::string refusal;
    };

    explicit LoopbackHttp(Settings settings);
    ~LoopbackHttp();
    LoopbackHttp(const LoopbackHttp&) = delete;
    LoopbackHttp& operator=(const LoopbackHttp&) = delete;

    // Routes, handlers and limits (read and write time-outs, body limit).
    httplib::Server& http();

    // Binds `address`:`port` with address reuse but without port sharing,
    // listening with the system's full backlog: 0, or the system's error
    // number (EADDRINUSE: another socket listens there). Also while serving:
    // the accept loop takes the new address at once. What was bound stays
    // bound until the serving ends, release() or the end of the object.
    int bind(Loopback address, int port);
    void release();

    // Accepts and serves on what was bound until stop(), then lets it go;
    // false when nothing was bound.
    bool listen_after_bind();
    // Ends the accept loop (callable from any thread, also before it runs:
    // a listen that starts afterwards returns at once); connections being
    // served are finished.
    void stop();
    bool is_running() const;

private:
    class Engine;
    void wake();
    void serve_connection(socket_t sock, std::chrono::steady_clock::time_point accepted);

    Settings settings_;
    std::unique_ptr<Engine> engine_;
    std::mutex m_;
    std::vector<socket_t> listeners_;
    int wake_[2] = {-1, -1};
    std::atomic<bool> stop_requested_{false};
    std::atomic<bool> running_{false};
};

}  // namespace zephra::utils
