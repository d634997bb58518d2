#pragma once

// The answer a thread that sets something up gives the thread that started
// it: "in place" or "refused". The starter waits for it, with or without a
// limit. Only the first answer after reset() counts.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace zephra::utils {

class StartSignal final {
public:
    // Before the thread starts: no answer yet.
    void reset() {
        std::lock_guard lock(mutex_);
        answer_.reset();
    }

    // From the started thread.
    void answer(bool in_place) {
        std::lock_guard lock(mutex_);
        if (answer_) return;
        answer_ = in_place;
        cv_.notify_all();
    }

    // The answer; waits as long as it takes.
    bool wait() {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [this] { return answer_.has_value(); });
        return *answer_;
    }

    // The answer, or nothing when none came within `limit`.
    std::optional<bool> wait_for(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, limit, [this] { return answer_.has_value(); });
        return answer_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::optional<bool> answer_;
};

}  // namespace zephra::utils
