#pragma once

// What our loopback HTTP servers (the sign-in listener, the MCP endpoint)
// share: how they bind, and their worker pool.
//
// The worker pool: cpp-httplib's own pool cpp-httplib's own pool has a
// fixed size, and a connection a client keeps open holds its worker until it
// goes idle past the keep-alive time-out: a few such clients are enough to
// make every other caller wait. This pool starts with a few workers and adds
// one whenever a connection arrives while all are busy, up to a bound.

#include <httplib.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace zephra::utils {

// Binds `server` to 127.0.0.1:`port` with address reuse but without port
// sharing (SO_REUSEPORT would let another process listen on the port beside
// us), and listens with the system's full backlog: the library's own backlog
// of 5 gets a burst of local connections refused or reset. False when the
// port cannot be bound.
bool bind_loopback(httplib::Server& server, int port);

class GrowingTaskQueue final : public httplib::TaskQueue {
public:
    // Which waiting connection a free worker takes.
    enum class Order { OldestFirst, NewestFirst };

    GrowingTaskQueue(std::size_t workers, std::size_t max_workers, Order order = Order::OldestFirst);
    ~GrowingTaskQueue() override;

    void enqueue(std::function<void()> fn) override;
    // Runs what is queued (each job closes its connection), then ends.
    void shutdown() override;

    std::size_t worker_count() const;

private:
    void add_worker();  // caller holds m_
    void work();

    const std::size_t max_workers_;
    const Order order_;
    mutable std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    std::size_t idle_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace zephra::utils
