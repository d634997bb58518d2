#pragma once

// Local sockets that only this user may reach: a folder for them that
// nobody else can write, and who is at the other end of one.

#include <cstdint>
#include <filesystem>
#include <optional>

namespace zephra::platform {

// $XDG_RUNTIME_DIR when it is set to an absolute path of a folder that
// belongs to this user and that neither its group nor others may write;
// nothing otherwise (and always on Windows, whose local sockets are named
// pipes, not files).
std::optional<std::filesystem::path> private_runtime_dir();

// Whether the process at the other end of the connected local socket
// `descriptor` runs as this process's user: the kernel's credentials of the
// peer (SO_PEERCRED on Linux, getpeereid on macOS). False when they cannot
// be had. Windows: Qt's local sockets are named pipes there and no owner is
// looked up; the answer is true.
bool local_peer_is_this_user(std::intptr_t descriptor);

}  // namespace zephra::platform
