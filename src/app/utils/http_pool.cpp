#include "app/utils/http_pool.h"

#include <memory>

#include <sys/socket.h>

namespace zephra::utils {

bool bind_loopback(httplib::Server& server, int port) {
    auto listening = std::make_shared<socket_t>(INVALID_SOCKET);
    server.set_socket_options([listening](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        *listening = sock;
    });
    if (!server.bind_to_port("127.0.0.1", port)) return false;
    if (*listening != INVALID_SOCKET) ::listen(*listening, SOMAXCONN);
    return true;
}

GrowingTaskQueue::GrowingTaskQueue(std::size_t workers, std::size_t max_workers, Order order)
    : max_workers_(max_workers), order_(order) {
    std::lock_guard lock(m_);
    for (std::size_t i = 0; i < workers; ++i) add_worker();
}

GrowingTaskQueue::~GrowingTaskQueue() { shutdown(); }

void GrowingTaskQueue::enqueue(std::function<void()> fn) {
    {
        std::lock_guard lock(m_);
        jobs_.push_back(std::move(fn));
        if (idle_ < jobs_.size() && threads_.size() < max_workers_) add_worker();
    }
    cv_.notify_one();
}

void GrowingTaskQueue::shutdown() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(m_);
        stopping_ = true;
        threads.swap(threads_);
    }
    cv_.notify_all();
    for (auto& t : threads)
        if (t.joinable()) t.join();
}

std::size_t GrowingTaskQueue::worker_count() const {
    std::lock_guard lock(m_);
    return threads_.size();
}

void GrowingTaskQueue::add_worker() { threads_.emplace_back([this] { work(); }); }

void GrowingTaskQueue::work() {
    std::unique_lock lock(m_);
    for (;;) {
        ++idle_;
        cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
        --idle_;
        if (jobs_.empty()) return;
        std::function<void()> job;
        if (order_ == Order::NewestFirst) {
            job = std::move(jobs_.back());
            jobs_.pop_back();
        } else {
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        lock.unlock();
        job();
        lock.lock();
    }
}

}  // namespace zephra::utils
