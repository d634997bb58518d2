#pragma once

// Runs a reader of a path that is a FIFO with a bounded wait. A reader that
// blocks on the FIFO is released by opening its writing end (so the test
// ends instead of hanging), and the call reports that it had to.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>

namespace zephra::test {

// True when `fn` returned within `limit` without help.
inline bool finishes_despite_fifo(const std::filesystem::path& fifo, const std::function<void()>& fn,
                                  std::chrono::seconds limit = std::chrono::seconds(20)) {
    auto done = std::async(std::launch::async, fn);
    if (done.wait_for(limit) == std::future_status::ready) {
        done.get();
        return true;
    }
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
    done.wait();
    return false;
}

}  // namespace zephra::test
