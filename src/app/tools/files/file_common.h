#pragma once

// File-system and text helpers shared by the file and search tools.

#include <optional>
#include <string>
#include <vector>

namespace zephra::tools {

// Something exists at `path` after following symbolic links (an entry that
// cannot be examined counts as nothing).
bool path_exists(const std::string& path);
// A directory after following symbolic links.
bool is_directory(const std::string& path);
// A regular file after following symbolic links.
bool is_regular_file(const std::string& path);

// The names in a directory, without "." and ".."; nullopt when it cannot be
// read.
std::optional<std::vector<std::string>> read_dir_names(const std::string& dir);

// The system's description of error number `err` about `path`:
// "Permission denied: '/x/y'".
std::string os_error_text(int err, const std::string& path);

// Unicode lower-case mapping of UTF-8 text.
std::string unicode_lower(const std::string& text);

// "." and ".." segments and doubled separators removed without looking at
// the disk; a relative path is first made absolute against the current
// working directory.
std::string absolute_normalised(const std::string& path);

}  // namespace zephra::tools
