#include "app/platform/instance_lock.h"

#if defined(_WIN32)
#include <QLockFile>
#else
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/utils/private_files.h"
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

namespace {

// Puts a new empty file of this user at `path` by a rename over the name,
// which replaces a link there, never its target.
bool put_fresh_lock_file(const std::filesystem::path& path, std::string& error) {
    std::string temp = path.string() + ".new-XXXXXX";
    const int fd = ::mkstemp(temp.data());  // exclusive, mode 0600
    if (fd < 0) {
        error = std::strerror(errno);
        return false;
    }
    ::close(fd);
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        error = std::strerror(errno);
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

}  // namespace

InstanceLock::Attempt InstanceLock::try_take(const std::filesystem::path& path) {
    Attempt a;
    // A few rounds: a name someone else left (a link, a FIFO, a file of
    // another user, a second name of some file) is replaced by a file of our
    // own, and a name replaced while we locked is taken again.
    for (int round = 0; round < 4; ++round) {
        auto handle = std::make_unique<Handle>();
        std::string why;
        handle->fd = utils::open_own_file(path, O_RDWR | O_CREAT, why);  // never truncated
        struct stat st {};
        if (handle->fd >= 0 && (::fstat(handle->fd, &st) != 0 || st.st_nlink != 1)) {
            ::close(handle->fd);
            handle->fd = -1;
            why = "it has more than one name";
            errno = EMLINK;
        }
        if (handle->fd < 0) {
            const int err = errno;
            if (err != ELOOP && err != EINVAL && err != EPERM && err != EMLINK) {
                a.error = why;
                return a;
            }
            if (!put_fresh_lock_file(path, a.error)) return a;
            continue;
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
        // Still the file at the name: another start may have replaced it.
        struct stat now {};
        if (::lstat(path.c_str(), &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino) continue;
        // Who holds it, for a person looking at the file; nothing depends on
        // it. Written over the start, spaces over what a longer one left.
        std::string pid = std::to_string(::getpid());
        if (st.st_size > static_cast<off_t>(pid.size() + 1) && st.st_size <= 64) pid.resize(static_cast<std::size_t>(st.st_size) - 1, ' ');
        pid += "\n";
        [[maybe_unused]] const ssize_t n = ::pwrite(handle->fd, pid.data(), pid.size(), 0);
        a.outcome = Outcome::taken;
        a.lock.reset(new InstanceLock);
        a.lock->handle_ = std::move(handle);
        return a;
    }
    a.error = "the lock file kept being replaced";
    return a;
}

#endif

InstanceLock::~InstanceLock() = default;

}  // namespace zephra::platform
