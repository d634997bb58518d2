#include "app/utils/atomic_file.h"
#include "app/utils/private_files.h"

#include <cerrno>
#include <cstring>
#include <atomic>
#include <cstdio>
#include <random>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zephra::utils {

namespace {

std::string errno_text(const char* step, int err) {
    return std::string(step) + ": " + std::strerror(err);
}

// Creates a new, empty file next to `target` with a unique name, with
// `mode` minus the process umask.
int create_temp_beside(const std::filesystem::path& folder, const std::filesystem::path& target, unsigned mode,
                       std::string& name_out) {
    static std::atomic<unsigned> counter{0};
    std::random_device rd;
    for (int attempt = 0; attempt < 100; ++attempt) {
        char suffix[32];
        std::snprintf(suffix, sizeof suffix, ".tmp-%d-%08x", static_cast<int>(::getpid()),
                      rd() ^ (counter.fetch_add(1) * 2654435761u));
        const std::filesystem::path p = folder / ("." + target.filename().string() + suffix);
        const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
        if (fd >= 0 || errno != EEXIST) {
            name_out = p.string();
            return fd;
        }
    }
    errno = EEXIST;
    return -1;
}

}  // namespace

WriteResult replace_file(const std::filesystem::path& requested, std::string_view bytes, std::optional<unsigned> mode,
                         const std::function<bool()>& still_current) {
    WriteResult result;
    std::error_code ec;
    if (requested.has_parent_path() && !settle_private_folders(requested.parent_path(), ec)) {
        result.error = "folder: " + ec.message();
        return result;
    }

    // A link is followed, except in the data root when someone else made it:
    // there the new file takes the link's place and its target is untouched.
    std::filesystem::path target = requested;
    bool keep_old_mode = true;
    struct stat link_st {};
    if (::lstat(requested.c_str(), &link_st) == 0 && S_ISLNK(link_st.st_mode)) {
        if (link_st.st_uid == ::geteuid() || !in_private_root(requested)) {
            auto resolved = std::filesystem::weakly_canonical(requested, ec);
            if (!ec) target = resolved;
        } else {
            keep_old_mode = false;
        }
    }

    struct stat old_st {};
    const bool had_old = keep_old_mode && ::stat(target.c_str(), &old_st) == 0;

    const std::filesystem::path folder =
        target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
    std::string tmp;
    const int fd = create_temp_beside(folder, target, mode ? *mode & 07777 : new_file_mode(target), tmp);
    if (fd < 0) {
        result.error = errno_text("create temporary file", errno);
        return result;
    }

    auto fail = [&](const char* step, int err) {
        ::close(fd);
        ::unlink(tmp.c_str());
        result.error = errno_text(step, err);
        return result;
    };

    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail("write", errno);
        }
        done += static_cast<std::size_t>(n);
    }
    if (mode) {
        if (::fchmod(fd, static_cast<mode_t>(*mode & 07777)) != 0) return fail("set mode", errno);
    } else if (had_old && ::fchmod(fd, old_st.st_mode & 07777) != 0) {
        return fail("set mode", errno);
    }
    if (::fsync(fd) != 0) return fail("flush to disk", errno);
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        result.error = errno_text("close", err);
        return result;
    }
    if (still_current && !still_current()) {
        ::unlink(tmp.c_str());
        result.changed = true;
        result.error = "the file changed on disk since it was read";
        return result;
    }
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        result.error = errno_text("rename", err);
        return result;
    }
    // Make the rename itself durable; a failure here does not undo it.
    const int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    result.ok = true;
    return result;
}

}  // namespace zephra::utils
