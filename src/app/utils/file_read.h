#pragma once

// Reading a whole file, telling a missing file from one that exists but
// cannot be read (so a writer never replaces what it could not read), and
// from something that is not a regular file at all: a FIFO, a device or a
// socket put where a file belongs is refused without waiting on it.

#include <cstddef>
#include <filesystem>
#include <limits>
#include <string>

namespace zephra::utils {

struct FileRead {
    enum class State { ok, missing, unreadable, not_regular };
    State state = State::missing;
    std::string bytes;
    int error_number = 0;  // errno of the failure; 0 when read or too large
    std::string error;     // what went wrong, for messages ("Permission denied")

    bool ok() const { return state == State::ok; }
    bool missing() const { return state == State::missing; }
    bool not_regular() const { return state == State::not_regular; }
};

// The file's bytes. A path that does not exist (or runs through something
// that is not a folder) is missing; a folder, a read error or a file longer
// than `max_bytes` is unreadable; a FIFO, socket or device is not_regular
// (error "not a regular file"), found without blocking: the file is opened
// non-blocking and checked on the open descriptor before it is read.
FileRead read_whole_file(const std::filesystem::path& path,
                         std::size_t max_bytes = std::numeric_limits<std::size_t>::max());

// The same read into `into`, whose memory is kept when it is large enough:
// a caller that reads a large file again, or writes it back from the same
// buffer, pays for fresh pages once. `room`, when given, says how much to
// reserve for a file of a given size (at least that size). `into` holds the
// bytes when the result is ok and is empty otherwise; the result's own
// `bytes` stay empty.
FileRead read_whole_file_into(const std::filesystem::path& path, std::string& into,
                              std::size_t (*room)(std::size_t file_size) = nullptr,
                              std::size_t max_bytes = std::numeric_limits<std::size_t>::max());

}  // namespace zephra::utils
