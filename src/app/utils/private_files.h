#pragma once

// The data root belongs to the user alone: every folder made in it is 0700
// and every new file 0600, whatever the umask would let others have, so no
// other local user can read the conversations, the session, the settings,
// the logs or the recordings. The data layout names that folder once
// (set_private_root); the writers follow it through these calls and through
// the atomic writer's default mode (atomic_file.h). Files and folders
// elsewhere (the user's own files the tools write) keep the usual modes.
//
// On Windows the data root lies in the user's profile folder, which only
// that user (and the administrators) may open already; these calls are
// built for Linux and macOS.

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace zephra::utils {

// The folder whose whole tree is private from now on.
void set_private_root(const std::filesystem::path& root);

// True when `p` names the private root or a path below it (compared by
// name, made absolute and normal; no link is followed).
bool in_private_root(const std::filesystem::path& p);

// The mode a new file at `p` gets, less the umask: 0600 in the private
// root, else 0666.
unsigned new_file_mode(const std::filesystem::path& p);

// std::filesystem::create_directories, except that every folder it makes in
// the private root is made 0700 (others 0777, less the umask) and the
// folders there on the way are settled first (settle_private_folders). True when a
// folder was made; `ec` says why not, and the throwing form throws
// std::filesystem::filesystem_error.
bool create_folders(const std::filesystem::path& p, std::error_code& ec);
bool create_folders(const std::filesystem::path& p);

// Whoever could write the data root before it was closed (an older build
// left it 0777 under umask 000) may have left a link to a folder of its own,
// or to one of the user's, in place of a folder of ours, or a folder of its
// own: files written below it would land where that user chose. So a folder
// of ours in the private root is used only when it is a folder of this user
// or a link this user made to one (the rule make_folder_private keeps for
// the root), and is closed to 0700. Any other is set aside: the link, or the
// folder with all it holds, is renamed to "<name>" + kSetAsideMark +
// "<local time>[-n]" beside it, never entered nor emptied, and a console
// line says so.
inline constexpr std::string_view kSetAsideMark = ".another-users-";

// Settles the folders from the private root down to `folder` that exist (the
// root itself is left to make_folder_private); nothing outside the private
// root is looked at. True when each is ours or was set aside (the rest is
// then missing); false with `ec` when a name on the way is no folder at all
// (not_a_directory), or could not be set aside (operation_not_permitted,
// after a console line): nothing may be written below it then.
// create_folders, open_own_file and replace_file call it.
bool settle_private_folders(const std::filesystem::path& folder, std::error_code& ec);

// At start, once the root is private: settles every folder and link to a
// folder `depth` levels down from `root` (not through links, nor into what
// was set aside), so nothing is read from a folder planted there either.
void settle_private_tree(const std::filesystem::path& root, int depth);

// Makes an existing folder 0700 (a data root an earlier version made 0755,
// so the files it left there are closed too). True when it is 0700 now or
// does not exist; `error` says why not. A folder of another user is never
// taken (false, however open it is), nor one reached through a link another
// user made; a link of this user to a folder of this user is followed.
bool make_folder_private(const std::filesystem::path& folder, std::string& error);

// Opens `p` for writing as a regular file of this user, never through a
// link at its name: whoever could write the folder earlier may have left a
// link to a file of the user there, a FIFO, or a file of its own. `flags`
// are open(2)'s (O_WRONLY or O_RDWR with O_CREAT, O_APPEND, O_EXCL,
// O_TRUNC); O_TRUNC takes effect only once the file is known to be the
// user's, and the folders on the way in the private root are settled first.
// A new file gets new_file_mode(p). The descriptor is close-on-exec
// and blocking. -1 when refused or failed, with errno set and `error` saying
// why: "a symbolic link" (ELOOP), "not a regular file" (EINVAL), "another
// user's file" (EPERM), or the system's text.
int open_own_file(const std::filesystem::path& p, int flags, std::string& error);

}  // namespace zephra::utils
