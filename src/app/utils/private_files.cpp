#include "app/utils/private_files.h"

#include <cerrno>
#include <mutex>
#include <vector>

#include <sys/stat.h>
#include <sys/types.h>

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
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) {
        if (errno == ENOENT) return true;
        error = std::error_code(errno, std::generic_category()).message();
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        error = "not a folder";
        return false;
    }
    if ((st.st_mode & 07777) == 0700) return true;
    if (::chmod(folder.c_str(), 0700) != 0) {
        error = std::error_code(errno, std::generic_category()).message();
        return false;
    }
    return true;
}

}  // namespace zephra::utils
