#pragma once

// Running a child process from an argument list (never through a shell unless
// the caller names one), with its standard output and error captured
// separately, a deadline after which the child's whole process group is
// killed, and the captured bytes decoded as UTF-8 with replacement.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zephra::utils {

// The child could not be started (program missing, not executable, ...).
class SubprocessError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct SubprocessOptions {
    // Program and arguments. A program without "/" is looked up on the
    // search path of this process.
    std::vector<std::string> argv;
    // The child's whole environment; nullopt inherits this process's.
    std::optional<std::map<std::string, std::string>> env;
    // Working directory; nullopt inherits this process's.
    std::optional<std::filesystem::path> cwd;
    // Time from the start after which the child's process group is killed
    // and reading stops; nullopt waits for the child however long it runs.
    std::optional<std::chrono::milliseconds> timeout;
    // Bytes kept per stream; what comes after is read and dropped so the
    // child never blocks on a full pipe. nullopt keeps everything.
    std::optional<std::size_t> max_output_bytes;
    // "\r\n" and lone "\r" become "\n" in the decoded texts.
    bool translate_newlines = false;
    // When set, standard output is handed over raw, chunk by chunk, on the
    // calling thread as it arrives, and not kept in the result.
    std::function<void(std::string_view)> on_stdout;
};

struct SubprocessResult {
    int exit_code = 0;       // exit status when the child exited normally
    int term_signal = 0;     // signal number when a signal ended it, else 0
    bool timed_out = false;  // the deadline passed and the group was killed
    std::string stdout_text;  // UTF-8, ill-formed bytes replaced by U+FFFD
    std::string stderr_text;
    bool stdout_truncated = false;
    bool stderr_truncated = false;

    bool exited_normally() const { return term_signal == 0 && !timed_out; }
};

// Starts the child in a process group of its own, with standard input from
// /dev/null, and waits for it (or for the deadline). Throws SubprocessError
// when the child cannot be started. Never leaves a child behind: at the
// deadline the group is killed and reaped before returning, and so is every
// descendant that left the group (setsid, a double fork), found by the run
// mark the child's environment carries ("ZEPHRA_RUN_MARK"). After a normal
// exit, background jobs the child left running are not touched.
SubprocessResult run_subprocess(const SubprocessOptions& options);

// Path of `program` on the search path (PATH), or nullopt.
std::optional<std::filesystem::path> find_on_path(const std::string& program);

}  // namespace zephra::utils
