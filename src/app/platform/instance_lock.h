#pragma once

// An exclusive lock on a file, held for the life of the process: the
// operating system drops it when the process ends, however it ends, so a
// lock file left behind by a crash never blocks the next start. Taking it
// writes nothing to disk that must be synced.

#include <filesystem>
#include <memory>
#include <string>

namespace zephra::platform {

class InstanceLock final {
public:
    enum class Outcome {
        taken,          // this process holds the lock now
        held_elsewhere, // another live process holds it
        failed,         // the file could not be opened or locked
    };
    struct Attempt {
        Outcome outcome = Outcome::failed;
        std::unique_ptr<InstanceLock> lock;  // set when taken
        std::string error;                   // set when failed
    };

    // Never waits for another holder.
    static Attempt try_take(const std::filesystem::path& path);

    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

private:
    InstanceLock() = default;
    struct Handle;
    std::unique_ptr<Handle> handle_;
};

}  // namespace zephra::platform
