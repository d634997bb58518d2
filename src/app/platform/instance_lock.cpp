#include "app/platform/instance_lock.h"

#if defined(_WIN32)
#include <QLockFile>
#else
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

namespace zephra::platform {

#if defined(_WIN32)

struct InstanceLock::Handle {
    QLockFile file;
    explicit Handle(const QString& path) : file(path) {}
};

InstanceLock::Attempt InstanceLock::try_take(const std::filesystem::path& path) {
    Attempt a;
    auto handle = std::make_unique<Handle>(QString::fromStdWString(path.wstring()));
    handle->file.setStaleLockTime(0);
    if (handle->file.tryLock(0)) {
        a.outcome = Outcome::taken;
        a.lock.reset(new InstanceLock);
        a.lock->handle_ = std::move(handle);
    } else if (handle->file.error() == QLockFile::LockFailedError) {
        a.outcome = Outcome::held_elsewhere;
    } else {
        a.error = "the lock file cannot be written";
    }
    return a;
}

#else

// flock(2): the lock belongs to the open file and ends with the process.
struct InstanceLock::Handle {
    int fd = -1;
    ~Handle() {
        if (fd >= 0) ::close(fd);
    }
};

InstanceLock::Attempt InstanceLock::try_take(const std::filesystem::path& path) {
    Attempt a;
    auto handle = std::make_unique<Handle>();
    handle->fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (handle->fd < 0) {
        a.error = std::strerror(errno);
        return a;
    }
    int rc;
    do {
        rc = ::flock(handle->fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        if (errno == EWOULDBLOCK) {
            a.outcome = Outcome::held_elsewhere;
        } else {
            a.error = std::strerror(errno);
        }
        return a;
    }
    // Who holds it, for a person looking at the file; nothing depends on it.
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(handle->fd, 0) == 0) {
        [[maybe_unused]] const ssize_t n = ::pwrite(handle->fd, pid.data(), pid.size(), 0);
    }
    a.outcome = Outcome::taken;
    a.lock.reset(new InstanceLock);
    a.lock->handle_ = std::move(handle);
    return a;
}

#endif

InstanceLock::~InstanceLock() = default;

}  // namespace zephra::platform
