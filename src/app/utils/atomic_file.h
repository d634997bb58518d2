#pragma once

// Replacing a file in one step: readers on any thread or process see either
// the old complete file or the new complete file, never a half-written one,
// and a failed write leaves the old file exactly as it was.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zephra::utils {

// Outcome of a replacement. `error` describes the failing step when !ok.
struct WriteResult {
    bool ok = false;
    bool changed = false;  // `still_current` answered false: nothing was replaced
    std::string error;
    explicit operator bool() const { return ok; }
};

// Writes `bytes` to a new temporary file in the target's folder (the folder
// must exist; it is not created), flushes it to disk, gives it the old file's
// permission bits (a new file gets 0600 in the data root, the private root
// of private_files.h, else the usual 0666; both minus the umask), then
// renames it over `target`. With `mode`, the file has exactly those bits from
// its creation on (a secret is never readable by others, not even for a
// moment). On any failure the temporary file is removed and
// `target` is untouched. When `target` is a symbolic link, the file it points
// to is replaced and the link is kept; in the private root only a link of
// this user is followed, one that someone else made is itself replaced.
//
// `still_current`, when given, is asked after the new bytes are on disk and
// just before the rename: a read-edit-replace passes a check that the file
// still holds what was read, since bytes another process wrote since then
// would be dropped by the rename. When it answers false, nothing is
// replaced and the result says `changed`.
WriteResult replace_file(const std::filesystem::path& target, std::string_view bytes,
                         std::optional<unsigned> mode = std::nullopt,
                         const std::function<bool()>& still_current = {});

}  // namespace zephra::utils
