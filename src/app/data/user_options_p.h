#pragma once

// Limits and test seams of user_options.h.

#include <cstddef>

namespace zephra::user_options {

// Settings hold a handful of short values; a file this large is no settings
// file the program wrote: it is not read (defaults apply), left untouched,
// and one console line says so.
inline constexpr std::size_t MAX_SETTINGS_FILE_BYTES = 4 * 1024 * 1024;

// How many times a settings file was read and parsed in this process (the
// parsed file is kept until the file changes on disk).
std::size_t settings_reads_for_tests();

}  // namespace zephra::user_options
