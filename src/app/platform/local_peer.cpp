#include "app/platform/local_peer.h"

#include <cstdlib>

#if !defined(_WIN32)
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#endif

namespace zephra::platform {

#if defined(_WIN32)

std::optional<std::filesystem::path> private_runtime_dir() { return std::nullopt; }

bool local_peer_is_this_user(std::intptr_t) { return true; }

#else

std::optional<std::filesystem::path> private_runtime_dir() {
    const char* dir = std::getenv("XDG_RUNTIME_DIR");
    if (!dir || dir[0] != '/') return std::nullopt;
    struct stat st {};
    if (::stat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    if (st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return std::nullopt;
    return std::filesystem::path(dir);
}

bool local_peer_is_this_user(std::intptr_t descriptor) {
    if (descriptor < 0) return false;
    const int fd = static_cast<int>(descriptor);
#if defined(__APPLE__)
    uid_t uid = 0;
    gid_t gid = 0;
    if (::getpeereid(fd, &uid, &gid) != 0) return false;
#else
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return false;
    const uid_t uid = cred.uid;
#endif
    return uid == ::geteuid();
}

#endif

}  // namespace zephra::platform
