#include "app/utils/private_files.h"

#include "app/utils/time_text.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace zephra::utils {

namespace {

// The folder helpers sit below the program's console (diag builds on
// utils), so they print their few lines themselves, as the console does:
// one write per line, flushed at once.
void print_line(FILE* stream, std::string line) {
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fflush(stream);
}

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

fs::path private_root() {
    std::lock_guard lock(g_root_mutex);
    return g_root;
}

enum class Verdict { ours, missing, not_a_folder, not_ours, failed };

// What an existing name on the way to a folder of ours is. A folder of this
// user, or a link this user made to one (the rule the root follows), is
// ours and is closed to 0700: a process of another user that still sits in
// a folder an older build left open could otherwise plant a link later.
Verdict judge_folder(const fs::path& p, std::string& why, int& err) {
    struct stat link {};
    if (::lstat(p.c_str(), &link) != 0) {
        err = errno;
        return err == ENOENT ? Verdict::missing : Verdict::failed;
    }
    const bool is_link = S_ISLNK(link.st_mode);
    if (is_link && link.st_uid != ::geteuid()) {
        why = "a link another user made";
        return Verdict::not_ours;
    }
    struct stat st = link;
    if (is_link && ::stat(p.c_str(), &st) != 0) {
        err = errno;
        return Verdict::failed;
    }
    if (!S_ISDIR(st.st_mode)) return Verdict::not_a_folder;
    if (st.st_uid != ::geteuid()) {
        why = std::string(is_link ? "a link to a folder" : "a folder") + " of another user (uid " +
              std::to_string(st.st_uid) + ")";
        return Verdict::not_ours;
    }
    if ((st.st_mode & 07777) != 0700 && ::chmod(p.c_str(), 0700) != 0) {
        err = errno;
        return Verdict::failed;
    }
    return Verdict::ours;
}

// Renames `p` (the link itself, or the folder with all it holds) to a free
// "<name>.another-users-<time>[-n]" beside it.
bool set_aside_folder(const fs::path& p, fs::path& to, int& err) {
    const std::string stamp = time_text(std::chrono::system_clock::now(), "%Y-%m-%dT%H-%M-%S");
    for (int n = 0; n < 1000; ++n) {
        to = p.parent_path() / (p.filename().string() + std::string(kSetAsideMark) + stamp +
                                (n == 0 ? std::string() : "-" + std::to_string(n)));
        if (::renameat2(AT_FDCWD, p.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
        err = errno;
        if (err == EINVAL || err == ENOSYS) {  // a file system without no-replace renames
            struct stat st {};
            if (::lstat(to.c_str(), &st) == 0) continue;
            if (::rename(p.c_str(), to.c_str()) == 0) return true;
            err = errno;
        }
        if (err != EEXIST) return false;
    }
    return false;
}

// Judges `p` and sets it aside when it is not ours. True when `p` is a
// folder of ours (`present`) or missing now.
bool settle_one(const fs::path& p, std::error_code& ec, bool& present) {
    std::string why;
    int err = 0;
    present = false;
    switch (judge_folder(p, why, err)) {
    case Verdict::ours: present = true; return true;
    case Verdict::missing: return true;
    case Verdict::not_a_folder: ec = std::make_error_code(std::errc::not_a_directory); return false;
    case Verdict::failed: ec = std::error_code(err, std::generic_category()); return false;
    case Verdict::not_ours: break;
    }
    fs::path to;
    if (set_aside_folder(p, to, err)) {
        print_line(stdout, "[files] '" + p.string() + "' was " + why + "; set aside as '" + to.string() + "'");
        return true;
    }
    if (err == ENOENT) return true;  // set aside by another thread meanwhile
    print_line(stderr, "[files] '" + p.string() + "' is " + why + " and could not be set aside (" +
               std::strerror(err) + "); nothing is written there");
    ec = std::make_error_code(std::errc::operation_not_permitted);
    return false;
}

// The folders (and links to folders) `depth` levels down from `folder`.
// Links to files are left to the writers, which never follow them.
void settle_tree(const fs::path& folder, int depth) {
    std::vector<fs::path> names;
    if (DIR* d = ::opendir(folder.c_str())) {
        while (const dirent* e = ::readdir(d)) {
            const std::string_view name = e->d_name;
            if (name == "." || name == ".." || name.find(kSetAsideMark) != std::string_view::npos) continue;
            if (e->d_type == DT_DIR || e->d_type == DT_LNK || e->d_type == DT_UNKNOWN) names.emplace_back(e->d_name);
        }
        ::closedir(d);
    }
    for (const auto& name : names) {
        const fs::path p = folder / name;
        struct stat st {};
        if (::stat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        std::error_code ec;
        bool present = false;
        if (!settle_one(p, ec, present) || !present || depth <= 1) continue;
        if (::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) settle_tree(p, depth - 1);
    }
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

bool settle_private_folders(const fs::path& folder, std::error_code& ec) {
    ec.clear();
    const fs::path root = private_root();
    if (root.empty() || !in_private_root(folder)) return true;
    const fs::path target = absolute_normal(folder);
    fs::path q = root;
    auto i = target.begin();
    for (auto r = root.begin(); r != root.end(); ++r) ++i;
    for (; i != target.end(); ++i) {
        q /= *i;
        bool present = false;
        if (!settle_one(q, ec, present)) return false;
        if (!present) return true;  // the rest is missing
    }
    return true;
}

void settle_private_tree(const fs::path& root, int depth) {
    if (depth > 0) settle_tree(root, depth);
}

bool create_folders(const fs::path& p, std::error_code& ec) {
    ec.clear();
    if (p.empty()) {
        ec = std::make_error_code(std::errc::no_such_file_or_directory);
        return false;
    }
    if (!settle_private_folders(p, ec)) return false;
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
    if (std::error_code ec; p.has_parent_path() && !settle_private_folders(p.parent_path(), ec)) {
        error = ec.message();
        errno = ec.value();
        return -1;
    }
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
