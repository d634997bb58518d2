// A disk as slow as a test wants for the conversation store's writes: every
// file the writer thread writes or removes waits there until the gate
// opens. The thread that saved goes on meanwhile.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "app/data/storage.h"

namespace zephra::test {

class SlowDiskGate {
public:
    SlowDiskGate() {
        storage_testing::set_before_write([this](const std::filesystem::path&) {
            std::unique_lock lock(mutex_);
            ++entered_;
            changed_.notify_all();
            changed_.wait(lock, [&] { return open_; });
        });
    }
    ~SlowDiskGate() {
        open();
        flush_conversation_writes();
        storage_testing::set_before_write({});
    }
    SlowDiskGate(const SlowDiskGate&) = delete;
    SlowDiskGate& operator=(const SlowDiskGate&) = delete;

    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    // Waits until the writer thread has come to its `n`th write.
    bool wait_entered(int n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return entered_ >= n; });
    }
    int entered() {
        std::lock_guard lock(mutex_);
        return entered_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
    int entered_ = 0;
};

}  // namespace zephra::test
