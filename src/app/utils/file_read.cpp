#include "app/utils/file_read.h"

#include "app/utils/big_buffer.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zephra::utils {

namespace {

constexpr const char* NOT_REGULAR_TEXT = "not a regular file";

FileRead failed(FileRead::State state, int err) {
    FileRead r;
    r.state = state;
    r.error_number = err;
    r.error = std::strerror(err);
    return r;
}

FileRead too_large(std::size_t max_bytes) {
    FileRead r;
    r.state = FileRead::State::unreadable;
    r.error = "larger than " + std::to_string(max_bytes) + " bytes";
    return r;
}

}  // namespace

FileRead read_whole_file_into(const std::filesystem::path& path, std::string& into,
                              std::size_t (*room)(std::size_t file_size), std::size_t max_bytes) {
    into.clear();
    // Opening a FIFO for reading would wait for a writer: open without
    // blocking, look at what was opened, and only read a regular file.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        const int err = errno;
        return failed(err == ENOENT || err == ENOTDIR ? FileRead::State::missing : FileRead::State::unreadable, err);
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        return failed(FileRead::State::unreadable, err);
    }
    if (S_ISDIR(st.st_mode)) {
        ::close(fd);
        return failed(FileRead::State::unreadable, EISDIR);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        FileRead r;
        r.state = FileRead::State::not_regular;
        r.error = NOT_REGULAR_TEXT;
        return r;
    }
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
        ::close(fd);
        return too_large(max_bytes);
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        const int err = errno;
        ::close(fd);
        return failed(FileRead::State::unreadable, err);
    }
    const auto size = static_cast<std::size_t>(st.st_size);
    const std::size_t want = room ? std::max(room(size), size) : size;
    if (into.capacity() < want) {
        into.reserve(want);
        advise_huge_pages(into.data(), into.capacity());
    }
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            into.clear();
            return failed(FileRead::State::unreadable, err);
        }
        if (into.size() + static_cast<std::size_t>(n) > max_bytes) {
            ::close(fd);
            into.clear();
            return too_large(max_bytes);
        }
        into.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    FileRead r;
    r.state = FileRead::State::ok;
    return r;
}

FileRead read_whole_file(const std::filesystem::path& path, std::size_t max_bytes) {
    std::string bytes;
    FileRead r = read_whole_file_into(path, bytes, nullptr, max_bytes);
    r.bytes = std::move(bytes);
    return r;
}

}  // namespace zephra::utils
