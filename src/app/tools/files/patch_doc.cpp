#include "app/tools/files/patch_doc.h"

#include "app/tools/files/file_common.h"
#include "app/utils/private_files.h"
#include "app/utils/atomic_file.h"
#include "app/utils/json_fields.h"
#include "app/utils/text.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace zephra::tools {

namespace {

std::mutex g_hook_mutex;
std::function<void()> g_before_write_hook;

std::function<int(int)> g_flush_for_tests;

// fsync, or what a test put in its place.
int flush_to_disk(int fd) {
    std::function<int(int)> flush;
    {
        std::lock_guard lock(g_hook_mutex);
        flush = g_flush_for_tests;
    }
    return flush ? flush(fd) : ::fsync(fd);
}

void run_before_write_hook() {
    std::function<void()> hook;
    {
        std::lock_guard lock(g_hook_mutex);
        hook = g_before_write_hook;
    }
    if (hook) hook();
}

struct ReadFailure {
    std::string message;
};

// The whole file as stored. Throws ReadFailure for what cannot be read as a
// file (a directory, a FIFO or device, no permission).
// `stop`, asked after every chunk, ends the read of a call its caller gave up on.
// With `keep_open`, the descriptor stays open and is handed over (the
// caller closes it).
std::string read_bytes(const std::string& path, const StopCheck& stop = {}, int* keep_open = nullptr) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) throw ReadFailure{os_error_text(errno, path)};
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        int err = errno;
        ::close(fd);
        throw ReadFailure{os_error_text(err, path)};
    }
    if (S_ISDIR(st.st_mode)) {
        ::close(fd);
        throw ReadFailure{os_error_text(EISDIR, path)};
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        throw ReadFailure{"not a regular file: '" + path + "'"};
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    std::string data;
    data.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            throw ReadFailure{os_error_text(err, path)};
        }
        if (n == 0) break;
        if (stop && stop()) {
            ::close(fd);
            throw ReadFailure{"stopped while reading '" + path + "'"};
        }
        data.append(buf, static_cast<std::size_t>(n));
    }
    if (keep_open)
        *keep_open = fd;
    else
        ::close(fd);
    return data;
}

// Bytes appended to the file as it was read (`read_fd`, which still names
// the old file after the rename) beyond the `known` bytes: they arrived
// between the last check and the rename, and go onto the end of the new
// file so that none is lost.
void carry_over_appended(int read_fd, std::size_t known, const std::filesystem::path& target) {
    for (int round = 0; round < 8; ++round) {
        struct stat st {};
        if (::fstat(read_fd, &st) != 0 || static_cast<std::size_t>(st.st_size) <= known) return;
        std::string extra(static_cast<std::size_t>(st.st_size) - known, '\0');
        const ssize_t n = ::pread(read_fd, extra.data(), extra.size(), static_cast<off_t>(known));
        if (n <= 0) return;
        extra.resize(static_cast<std::size_t>(n));
        const int out = ::open(target.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        if (out < 0) return;
        std::size_t done = 0;
        while (done < extra.size()) {
            const ssize_t w = ::write(out, extra.data() + done, extra.size() - done);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) break;
            done += static_cast<std::size_t>(w);
        }
        ::close(out);
        known += done;
        if (done < extra.size()) return;
    }
}

// Closes a descriptor when it goes out of scope.
struct FdCloser {
    int fd = -1;
    ~FdCloser() {
        if (fd >= 0) ::close(fd);
    }
};

// What tells one version of a file from another between reading it and
// writing it back.
struct FileVersion {
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};
    bool operator==(const FileVersion& o) const {
        return ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
    }
};

std::optional<FileVersion> version_of(const struct stat& st) { return FileVersion{st.st_ino, st.st_size, st.st_mtim}; }

// Writes `bytes` over the file itself (its inode, links, owner and mode
// stay), after a copy of `old_bytes` is kept beside it; the copy goes once
// the new text is on disk.
std::string write_in_place(const std::filesystem::path& target, const std::string& old_bytes,
                           const std::string& bytes) {
    std::filesystem::path copy = target;
    copy += ".zephra-before-edit";
    if (auto kept = utils::replace_file(copy, old_bytes, 0600); !kept.ok)
        return "cannot keep a copy before writing in place: " + kept.error;
    const int fd = ::open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) return os_error_text(errno, target.string());
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int err = errno;
            ::close(fd);
            return os_error_text(err, target.string()) + " (the old text is kept in '" + copy.string() + "')";
        }
        done += static_cast<std::size_t>(n);
    }
    // The descriptor is closed whatever the flush answered.
    const int flush_error = flush_to_disk(fd) != 0 ? errno : 0;
    const int close_error = ::close(fd) != 0 ? errno : 0;
    if (flush_error != 0 || close_error != 0)
        return os_error_text(flush_error != 0 ? flush_error : close_error, target.string()) +
               " (the old text is kept in '" + copy.string() + "')";
    ::unlink(copy.c_str());
    return {};
}

// Every CR LF, lone CR and lone LF replaced by `ending`.
std::string replace_breaks(const std::string& text, const std::string& ending) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\r') {
            out += ending;
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else if (c == '\n') {
            out += ending;
        } else {
            out += c;
        }
    }
    return out;
}

// CR LF when the text holds more CR LF pairs than bare LFs, else LF.
std::string dominant_ending(const std::string& text) {
    std::size_t crlf = 0, bare_lf = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\n') continue;
        if (i > 0 && text[i - 1] == '\r')
            ++crlf;
        else
            ++bare_lf;
    }
    return crlf > bare_lf ? "\r\n" : "\n";
}

std::size_t count_occurrences(const std::string& text, const std::string& needle) {
    std::size_t count = 0;
    for (std::size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + needle.size()))
        ++count;
    return count;
}

std::string replace_first(const std::string& text, const std::string& from, const std::string& to) {
    const std::size_t pos = text.find(from);
    if (pos == std::string::npos) return text;
    return text.substr(0, pos) + to + text.substr(pos + from.size());
}

// Reads for the checks; a failure escapes to the registry's error text.
std::string read_for_check(const std::string& path) {
    try {
        return read_bytes(path);
    } catch (const ReadFailure& f) {
        throw std::runtime_error(f.message);
    }
}

}  // namespace

std::string PatchDocTool::description() const {
    return "Tool for editing or creating files.\n"
           "\n"
           "Before using this tool:\n"
           "1. Use the doc_open tool to understand the file's contents and context\n"
           "2. Verify the directory path is correct (only applicable when creating new files)\n"
           "\n"
           "To make a file edit, provide the following:\n"
           "1. file_path: The absolute path to the file to modify\n"
           "2. old_string: The text to replace (must be unique within the file, and must match the file contents "
           "exactly, including all whitespace and indentation)\n"
           "3. new_string: The edited text to replace the old_string\n"
           "\n"
           "The tool will replace ONE occurrence of old_string with new_string in the specified file.\n"
           "\n"
           "CRITICAL REQUIREMENTS:\n"
           "1. UNIQUENESS: The old_string MUST uniquely identify the specific instance you want to change. Include "
           "enough surrounding context (3-5 lines before and after) to ensure uniqueness.\n"
           "2. SINGLE INSTANCE: This tool can only change ONE instance at a time. Make separate calls for each "
           "instance.\n"
           "3. VERIFICATION: Before using this tool, check how many instances of the target text exist. Strictly "
           "extract old_string from the file content retrieved via doc_open.\n"
           "\n"
           "WARNING:\n"
           "- The tool will fail if old_string matches multiple locations\n"
           "- The tool will fail if old_string doesn't match exactly (including whitespace)\n"
           "\n"
           "To create a new file: use an empty old_string and the file's contents as new_string.\n";
}

Json PatchDocTool::input_schema() const {
    return Json{
        {"type", "object"},
        {"properties",
         {
             {"file_path", {{"type", "string"}, {"description", "The absolute path to the file to modify"}}},
             {"old_string", {{"type", "string"}, {"description", "The text to replace"}}},
             {"new_string",
              {{"type", "string"},
               {"description", "The text to replace it with (must be different from old_string)"}}},
         }},
        {"required", Json::array({"file_path", "old_string", "new_string"})},
    };
}

std::string PatchDocTool::validate(const std::string& file_path, const std::string& old_string,
                                   const std::string& new_string) {
    if (old_string == new_string) return "Error: old_string and new_string are the same, no changes to make.";
    if (old_string.empty()) {
        if (!path_exists(file_path)) return {};
        if (!read_for_check(file_path).empty())
            return "Error: cannot create new file \u2014 file already exists and is not empty.";
        return {};
    }
    if (!path_exists(file_path)) return "Error: file does not exist: " + file_path;
    const std::string text = replace_breaks(utils::to_valid_utf8(read_for_check(file_path)), "\n");
    const std::string needle = replace_breaks(old_string, "\n");
    const std::size_t count = count_occurrences(text, needle);
    if (count == 0) return "Error: old_string not found in file.";
    if (count > 1)
        return "Error: found " + std::to_string(count) +
               " matches of old_string. Include more surrounding context to make it unique.";
    return {};
}

std::pair<std::string, std::int64_t> PatchDocTool::get_snippet(const std::string& original, const std::string& old_str,
                                                               const std::string& new_str) {
    if (original.empty() || old_str.empty()) return {new_str, 1};
    const std::size_t pos = original.find(old_str);
    const std::int64_t change_line =
        pos == std::string::npos ? 0 : std::count(original.begin(), original.begin() + static_cast<long>(pos), '\n');
    const std::string edited = replace_first(original, old_str, new_str);
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (;;) {
        std::size_t nl = edited.find('\n', start);
        if (nl == std::string::npos) {
            lines.push_back(edited.substr(start));
            break;
        }
        lines.push_back(edited.substr(start, nl - start));
        start = nl + 1;
    }
    const std::int64_t first = std::max<std::int64_t>(0, change_line - N_LINES_SNIPPET);
    const std::int64_t last = std::min<std::int64_t>(
        change_line + N_LINES_SNIPPET + std::count(new_str.begin(), new_str.end(), '\n'),
        static_cast<std::int64_t>(lines.size()) - 1);
    std::string snippet;
    for (std::int64_t i = first; i <= last; ++i) {
        if (i > first) snippet += '\n';
        snippet += lines[static_cast<std::size_t>(i)];
    }
    return {snippet, first + 1};
}

std::string PatchDocTool::add_line_numbers(const std::string& content, std::int64_t start) {
    if (content.empty()) return {};
    std::string out;
    std::int64_t number = start;
    std::size_t pos = 0;
    for (;;) {
        std::size_t nl = content.find('\n', pos);
        std::string line = content.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        char num[32];
        std::snprintf(num, sizeof num, "%6lld", static_cast<long long>(number++));
        if (!out.empty()) out += '\n';
        out += num;
        out += '\t';
        out += line;
        if (nl == std::string::npos) break;
        pos = nl + 1;
    }
    return out;
}

void set_patch_doc_before_write_hook_for_tests(std::function<void()> hook) {
    std::lock_guard lock(g_hook_mutex);
    g_before_write_hook = std::move(hook);
}

void set_patch_doc_flush_for_tests(std::function<int(int fd)> flush) {
    std::lock_guard lock(g_hook_mutex);
    g_flush_for_tests = std::move(flush);
}

namespace {

// The file as it was read for the edit, with what tells that version apart.
struct FileAsRead {
    std::string text;
    FdCloser fd;
    struct stat before {};
};

// Reads an existing file for editing; the error text, empty when it was read.
std::string read_for_edit(const std::string& path, const StopCheck& stop, FileAsRead& out) {
    // As an editor would: a file without write permission is not ours to
    // change, even where the folder would let us replace it.
    if (::stat(path.c_str(), &out.before) != 0) return "Error reading file: " + os_error_text(errno, path);
    if (::access(path.c_str(), W_OK) != 0 || (out.before.st_mode & 0222) == 0)
        return "Error writing file: the file is read-only: '" + path + "'";
    try {
        out.text = read_bytes(path, stop, &out.fd.fd);
    } catch (const ReadFailure& f) {
        return "Error reading file: " + f.message;
    }
    // Rewriting would replace undecodable bytes everywhere in the file.
    if (!utils::is_valid_utf8(out.text))
        return "Error reading file: the file is not valid UTF-8 text and was left unchanged: '" + path + "'";
    return {};
}

std::string edited_text(const std::string& path, const std::string& norm_text, const std::string& norm_old,
                        const std::string& norm_new) {
    auto [snippet, first_line] = PatchDocTool::get_snippet(norm_text, norm_old, norm_new);
    return "Successfully edited " + path + "\nSnippet of the edited file:\n" +
           PatchDocTool::add_line_numbers(snippet, first_line);
}

}  // namespace

ToolResult PatchDocTool::execute(const Json& input_data, SharedToolState* state) {
    const StopCheck stop = state ? state->should_stop : StopCheck{};
    const std::string path = text_arg(input_data, "file_path");
    if (path.empty()) return failed_call(state, "Error: file_path is required");
    if (!is_absolute_path(path)) return failed_call(state, "Error: file_path must be absolute, got: " + path);
    auto text_or_empty = [&](const char* key) {
        return utils::member_text(input_data, key, {utils::Unset::absent_or_null, utils::NonText::error});
    };
    const std::string old_string = text_or_empty("old_string");
    const std::string new_string = text_or_empty("new_string");

    // FIFOs and devices are no files to edit (reading one could block forever).
    if (path_exists(path) && !is_regular_file(path) && !is_directory(path))
        return failed_call(state, "Error: not a regular file: " + path);

    if (std::string error = validate(path, old_string, new_string); !error.empty())
        return failed_call(state, std::move(error));

    const bool exists = path_exists(path);
    FileAsRead read;
    if (exists) {
        if (std::string error = read_for_edit(path, stop, read); !error.empty()) return failed_call(state, std::move(error));
    }
    const std::string& file_text = read.text;
    FdCloser& read_fd = read.fd;
    const struct stat& before = read.before;

    const std::string ending = exists && !file_text.empty() ? dominant_ending(file_text) : "\n";
    const std::string norm_text = replace_breaks(file_text, ending);
    const std::string norm_old = replace_breaks(old_string, ending);
    const std::string norm_new = replace_breaks(new_string, ending);
    const std::string updated = old_string.empty() ? norm_new : replace_first(norm_text, norm_old, norm_new);

    const std::filesystem::path target(path);
    const std::filesystem::path dir = target.parent_path();
    if (!dir.empty() && !std::filesystem::exists(dir)) utils::create_folders(dir);

    // Another program may have written to the file since it was read
    // (size, modification time or content differ); replacing it then would
    // drop those bytes, so nothing is written. Asked just before the file is
    // replaced.
    auto still_as_read = [&] {
        run_before_write_hook();
        struct stat now {};
        if (::stat(path.c_str(), &now) != 0 || !(version_of(now) == version_of(before))) return false;
        try {
            return read_bytes(path) == file_text;
        } catch (const ReadFailure&) {
            return false;
        }
    };
    const std::string changed_error =
        "Error writing file: the file changed on disk while it was being edited; nothing was written: '" + path + "'";
    if (exists) {
        struct stat now {};
        if (::stat(path.c_str(), &now) != 0) return failed_call(state, "Error writing file: " + os_error_text(errno, path));
        // A second link, or an owner a new file would not get, survives only
        // a write into the file itself.
        if (now.st_nlink > 1 || now.st_uid != ::geteuid() || now.st_gid != ::getegid()) {
            if (!still_as_read()) return failed_call(state, changed_error);
            if (std::string error = write_in_place(target, file_text, updated); !error.empty())
                return failed_call(state, "Error writing file: " + error);
            return edited_text(path, norm_text, norm_old, norm_new);
        }
    }
    if (exists) {
        auto written = utils::replace_file(target, updated, std::nullopt, still_as_read);
        if (written.changed) return failed_call(state, changed_error);
        if (!written.ok) return failed_call(state, "Error writing file: " + written.error);
        carry_over_appended(read_fd.fd, file_text.size(), target);
    } else if (auto written = utils::replace_file(target, updated); !written.ok) {
        return failed_call(state, "Error writing file: " + written.error);
    }

    return edited_text(path, norm_text, norm_old, norm_new);
}

}  // namespace zephra::tools

ZEPHRA_TOOL_MODULE(patch_doc, zephra::tools::PatchDocTool)
