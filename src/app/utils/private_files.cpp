#include "app/utils/private_files.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace zephra::utils {

namespace {

std::mutex g_root_mutex;
fs::path g_root;  // absolute and normal; empty before the data layout names it

fs::path absolute_normal(const fs::path& p) {
    std::error_code ec;
    fs::path a = p.is_absolute() ? p : fs::absolute(p, ec);
    if (ec) a = p;
    a = a.lexically_normal();
    if (!a.has_filename() && a.has_parent_path() && a != a.root_path()) a = a.parent_path();  // "a/b/" -> "a/b"
    return a;
}

}  // namespace

void set_private_root(const fs::path& root) {
    fs::path normal = root.empty() ? fs::path() : absolute_normal(root);
    std::lock_guard lock(g_root_mutex);
    g_root = std::move(normal);
}

bool in_private_root(const fs::path& p) {
    fs::path root;
    {
        std::lock_guard lock(g_root_mutex);
        root = g_root;
    }
    if (root.empty()) return false;
    const fs::path a = absolute_normal(p);
    auto r = root.begin();
    auto i = a.begin();
    for (; r != root.end(); ++r, ++i)
        if (i == a.end() || *i != *r) return false;
    return true;
}

unsigned new_file_mode(const fs::path& p) { return in_private_root(p) ? 0600u : 0666u; }

bool create_folders(const fs::path& p, std::error_code& ec) {
    ec.clear();
    if (p.empty()) {
        ec = std::make_error_code(std::errc::no_such_file_or_directory);
        return false;
    }
    const fs::path target = absolute_normal(p);
    // The missing folders, innermost first.
    std::vector<fs::path> missing;
    for (fs::path q = target;; q = q.parent_path()) {
        struct stat st {};
        if (::stat(q.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) {
                ec = std::make_error_code(std::errc::not_a_directory);
                return false;
            }
            break;
        }
        if (errno != ENOENT) {
            ec = std::error_code(errno, std::generic_category());
            return false;
        }
        missing.push_back(q);
        if (q == q.parent_path()) break;
    }
    bool made = false;
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), in_private_root(*it) ? 0700 : 0777) == 0) {
            made = true;
            continue;
        }
        const int err = errno;
        struct stat st {};
        if (err == EEXIST && ::stat(it->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;  // made meanwhile
        ec = std::error_code(err, std::generic_category());
        return false;
    }
    return made;
}

bool create_folders(const fs::path& p) {
    std::error_code ec;
    const bool made = create_folders(p, ec);
    if (ec) throw fs::filesystem_error("cannot create folder", p, ec);
    return made;
}

bool make_folder_private(const fs::path& folder, std::string& error) {
    struct stat link {};
    if (::lstat(folder.c_str(), &link) != 0) {
        if (errno == ENOENT) return true;
        error = std::error_code(errno, std::generic_category()).message();
        return false;
    }
    if (S_ISLNK(link.st_mode) && link.st_uid != ::geteuid()) {
        error = "it is a link another user made";
        return false;
    }
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) {
        error = std::error_code(errno, std::generic_category()).message();
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        error = "not a folder";
        return false;
    }
    if (st.st_uid != ::geteuid()) {
        error = "it belongs to another user (uid " + std::to_string(st.st_uid) + ")";
        return false;
    }
    if ((st.st_mode & 07777) == 0700) return true;
    if (::chmod(folder.c_str(), 0700) != 0) {
        error = std::error_code(errno, std::generic_category()).message();
        return false;
    }
    return true;
}

int open_own_file(const fs::path& p, int flags, std::string& error) {
    const bool truncate = (flags & O_TRUNC) != 0;
    // Non-blocking while it is checked: a FIFO at the name must not hold the
    // caller.
    const int fd = ::open(p.c_str(), (flags & ~O_TRUNC) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                          static_cast<mode_t>(new_file_mode(p)));
    if (fd < 0) {
        int err = errno;
        if (err == ENXIO) err = EINVAL;  // a FIFO opened for writing with no reader
        error = err == ELOOP ? "a symbolic link" : err == EINVAL ? "not a regular file" : std::strerror(err);
        errno = err;
        return -1;
    }
    auto refuse = [&](const char* why, int err) {
        ::close(fd);
        error = why;
        errno = err;
        return -1;
    };
    struct stat st {};
    if (::fstat(fd, &st) != 0) return refuse("cannot be examined", EIO);
    if (!S_ISREG(st.st_mode)) return refuse("not a regular file", EINVAL);
    if (st.st_uid != ::geteuid()) return refuse("another user's file", EPERM);
    if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) return refuse("cannot be examined", EIO);
    if (truncate && ::ftruncate(fd, 0) != 0) {
        const int err = errno;
        return refuse(std::strerror(err), err);
    }
    return fd;
}

}  // namespace zephra::utils
