#include "app/platform/subprocess.h"

#include "app/utils/text.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <random>
#include <thread>

extern char** environ;

namespace zephra::utils {

namespace {

using Clock = std::chrono::steady_clock;

struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

struct Sink {
    std::string bytes;
    bool truncated = false;
};

void keep(Sink& sink, const char* data, std::size_t n, const std::optional<std::size_t>& cap) {
    if (cap) {
        std::size_t room = *cap > sink.bytes.size() ? *cap - sink.bytes.size() : 0;
        if (n > room) {
            sink.truncated = true;
            n = room;
        }
    }
    sink.bytes.append(data, n);
}

// Drops an incomplete UTF-8 sequence that a byte cap cut at the very end.
void drop_cut_sequence(std::string& s) {
    std::size_t i = s.size();
    std::size_t back = 0;
    while (i > 0 && back < 3 && (static_cast<unsigned char>(s[i - 1]) & 0xC0) == 0x80) {
        --i;
        ++back;
    }
    if (i == 0) return;
    unsigned char lead = static_cast<unsigned char>(s[i - 1]);
    std::size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    if (need > 1 && back + 1 < need) s.resize(i - 1);
}

std::string decode(std::string bytes, bool truncated, bool translate_newlines) {
    if (truncated) drop_cut_sequence(bytes);
    std::string text = to_valid_utf8(bytes);
    if (!translate_newlines || text.find('\r') == std::string::npos) return text;
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            out.push_back('\n');
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

}  // namespace

std::optional<std::filesystem::path> find_on_path(const std::string& program) {
    if (program.empty()) return std::nullopt;
    auto usable = [](const std::filesystem::path& p) {
        struct stat st {};
        return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
    };
    if (program.find('/') != std::string::npos) {
        if (usable(program)) return std::filesystem::path(program);
        return std::nullopt;
    }
    const char* path_env = std::getenv("PATH");
    std::string path = path_env ? path_env : "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        std::string dir = path.substr(start, end - start);
        if (dir.empty()) dir = ".";
        std::filesystem::path candidate = std::filesystem::path(dir) / program;
        if (usable(candidate)) return candidate;
        start = end + 1;
    }
    return std::nullopt;
}

namespace {

// Every child carries a mark of its own run in its environment. Descendants
// inherit it, also those that left the child's process group (setsid, a
// double fork), so at the deadline they are found by it and ended with the
// group.
constexpr const char* kRunMarkName = "ZEPHRA_RUN_MARK";

std::string new_run_mark() {
    static std::atomic<unsigned long long> runs{0};
    static const unsigned long long salt = [] {
        std::random_device rd;
        return (static_cast<unsigned long long>(rd()) << 32) ^ rd();
    }();
    return std::to_string(::getpid()) + "-" + std::to_string(++runs) + "-" + std::to_string(salt);
}

// True when the process's environment at its start holds `entry` exactly.
// A process that is gone or not ours (unreadable) does not.
bool carries_entry(const char* pid_name, const std::string& entry) {
    const std::string path = std::string("/proc/") + pid_name + "/environ";
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.fd < 0) return false;
    std::string env;
    char chunk[16384];
    for (;;) {
        const ssize_t got = ::read(fd.fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        env.append(chunk, static_cast<std::size_t>(got));
    }
    std::size_t start = 0;
    while (start < env.size()) {
        std::size_t end = env.find('\0', start);
        if (end == std::string::npos) end = env.size();
        if (std::string_view(env).substr(start, end - start) == entry) return true;
        start = end + 1;
    }
    return false;
}

// Kills every process still carrying `entry`, again until none is left
// (a descendant may fork while the first ones die), within a bounded
// number of passes. A killed process keeps no readable environment once it
// is a zombie, so it is not found twice.
void end_marked_processes(const std::string& entry) {
    const pid_t self = ::getpid();
    for (int pass = 0; pass < 50; ++pass) {
        DIR* proc = ::opendir("/proc");
        if (!proc) return;  // no process table to search on this system
        int killed = 0;
        while (dirent* e = ::readdir(proc)) {
            if (!std::all_of(e->d_name, e->d_name + std::strlen(e->d_name), [](char c) { return c >= '0' && c <= '9'; }))
                continue;
            const pid_t pid = static_cast<pid_t>(std::atol(e->d_name));
            if (pid <= 1 || pid == self) continue;
            if (carries_entry(e->d_name, entry) && ::kill(pid, SIGKILL) == 0) ++killed;
        }
        ::closedir(proc);
        if (killed == 0) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// A pipe whose ends both close on exec (the child gets its copies by dup2).
void open_pipe(Fd& read_end, Fd& write_end) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw SubprocessError(std::string("cannot create pipe: ") + std::strerror(errno));
    read_end.fd = fds[0];
    write_end.fd = fds[1];
}

// The child's environment: the given one or ours, with no run mark but its own.
std::vector<std::string> child_environment(const SubprocessOptions& options, const std::string& run_mark) {
    std::vector<std::string> env_strings;
    if (options.env) {
        for (const auto& [k, v] : *options.env)
            if (k != kRunMarkName) env_strings.push_back(k + "=" + v);
    } else {
        const std::string own = std::string(kRunMarkName) + "=";
        for (char** e = environ; e && *e; ++e)
            if (std::strncmp(*e, own.c_str(), own.size()) != 0) env_strings.emplace_back(*e);
    }
    env_strings.push_back(run_mark);
    return env_strings;
}

// A process group of its own (killed as one), no blocked signals, and the
// signals a shell would reset at their defaults.
void init_spawn_attributes(posix_spawnattr_t& attr) {
    posix_spawnattr_init(&attr);
    posix_spawnattr_setpgroup(&attr, 0);
    sigset_t no_signals;
    sigemptyset(&no_signals);
    posix_spawnattr_setsigmask(&attr, &no_signals);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGQUIT);
    sigaddset(&defaults, SIGTERM);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

// Starts the child: stdin from /dev/null, stdout and stderr into the given
// pipe ends, in `options.cwd` when given.
pid_t spawn_child(const SubprocessOptions& options, int out_fd, int err_fd, const std::string& run_mark) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
    posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
    std::string cwd;
    if (options.cwd) {
        cwd = options.cwd->string();
        posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    }
    posix_spawnattr_t attr;
    init_spawn_attributes(attr);

    std::vector<char*> argv;
    for (const auto& a : options.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> env_strings = child_environment(options, run_mark);
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) throw SubprocessError("cannot start " + options.argv[0] + ": " + std::strerror(rc));
    return pid;
}

// One started child: its output pipes, its exit, and how it is ended.
class ChildRun {
public:
    explicit ChildRun(const SubprocessOptions& options) : options_(options) {
        Fd out_write, err_write;
        open_pipe(out_read_, out_write);
        open_pipe(err_read_, err_write);
        run_mark_ = std::string(kRunMarkName) + "=" + new_run_mark();
        pid_ = spawn_child(options, out_write.fd, err_write.fd, run_mark_);
        const auto started = Clock::now();
        out_write.reset();
        err_write.reset();
        pidfd_.fd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));  // -1 on kernels without it: then poll waitpid
        if (options.timeout) deadline_ = started + *options.timeout;
    }

    // Reads both pipes and watches for the exit until the pipes are closed
    // and the child has exited, the deadline has passed, or poll fails.
    void pump() {
        while (out_read_.fd >= 0 || err_read_.fd >= 0 || !exited_) {
            if (!poll_once()) return;
        }
    }

    // Ends the child's group and every descendant carrying the run mark,
    // closes the pipes and waits for the child.
    void kill_and_reap() {
        ::killpg(pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
        end_marked_processes(run_mark_);
        out_read_.reset();
        err_read_.reset();
        if (!exited_) {
            while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
            }
            exited_ = true;
        }
    }

    bool timed_out() const { return timed_out_; }
    bool exited() const { return exited_; }

    SubprocessResult result() {
        SubprocessResult result;
        result.timed_out = timed_out_;
        if (WIFEXITED(status_)) {
            result.exit_code = WEXITSTATUS(status_);
        } else if (WIFSIGNALED(status_)) {
            result.term_signal = WTERMSIG(status_);
            result.exit_code = -result.term_signal;
        }
        result.stdout_truncated = out_.truncated;
        result.stderr_truncated = err_.truncated;
        result.stdout_text = decode(std::move(out_.bytes), out_.truncated, options_.translate_newlines);
        result.stderr_text = decode(std::move(err_.bytes), err_.truncated, options_.translate_newlines);
        return result;
    }

private:
    // One poll over the open pipes (and the pidfd); false when pumping ends.
    bool poll_once() {
        int wait_ms = -1;
        if (deadline_) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - Clock::now()).count();
            if (left <= 0) {
                timed_out_ = true;
                return false;
            }
            wait_ms = static_cast<int>(std::min<long long>(left, 1 << 30));
        }
        pollfd fds[3];
        int n = 0;
        int out_idx = -1, err_idx = -1, pid_idx = -1;
        if (out_read_.fd >= 0) { out_idx = n; fds[n++] = {out_read_.fd, POLLIN, 0}; }
        if (err_read_.fd >= 0) { err_idx = n; fds[n++] = {err_read_.fd, POLLIN, 0}; }
        if (!exited_) {
            if (pidfd_.fd >= 0) {
                pid_idx = n;
                fds[n++] = {pidfd_.fd, POLLIN, 0};
            } else if (out_read_.fd < 0 && err_read_.fd < 0) {
                wait_ms = wait_ms < 0 ? 10 : std::min(wait_ms, 10);
            } else {
                wait_ms = wait_ms < 0 ? 50 : std::min(wait_ms, 50);
            }
        }
        int pr = ::poll(fds, static_cast<nfds_t>(n), wait_ms);
        if (pr < 0) return errno == EINTR;
        drain(out_idx >= 0 ? &fds[out_idx] : nullptr, out_read_, out_, true);
        drain(err_idx >= 0 ? &fds[err_idx] : nullptr, err_read_, err_, false);
        if (pid_idx >= 0 && (fds[pid_idx].revents & POLLIN)) reap_nohang();
        if (pidfd_.fd < 0) reap_nohang();
        return true;
    }

    // One read from a ready pipe: stdout to the handler when there is one,
    // else kept up to the cap; end of file or an error closes the pipe.
    void drain(const pollfd* polled, Fd& fd, Sink& sink, bool is_stdout) {
        if (!polled || !(polled->revents & (POLLIN | POLLHUP | POLLERR))) return;
        ssize_t got = ::read(fd.fd, buf_, sizeof buf_);
        if (got > 0) {
            if (is_stdout && options_.on_stdout)
                options_.on_stdout(std::string_view(buf_, static_cast<std::size_t>(got)));
            else
                keep(sink, buf_, static_cast<std::size_t>(got), options_.max_output_bytes);
        } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
            fd.reset();
        }
    }

    void reap_nohang() {
        if (exited_) return;
        pid_t r = ::waitpid(pid_, &status_, WNOHANG);
        if (r == pid_) exited_ = true;
    }

    const SubprocessOptions& options_;
    Fd out_read_, err_read_;
    std::string run_mark_;
    pid_t pid_ = -1;
    Fd pidfd_;
    std::optional<Clock::time_point> deadline_;
    Sink out_, err_;
    bool exited_ = false;
    int status_ = 0;
    bool timed_out_ = false;
    char buf_[65536];
};

}  // namespace

SubprocessResult run_subprocess(const SubprocessOptions& options) {
    if (options.argv.empty()) throw SubprocessError("no program to run");
    ChildRun child(options);
    try {
        child.pump();
    } catch (...) {
        child.kill_and_reap();  // a failing output handler never leaves a child behind
        throw;
    }
    if (child.timed_out() || !child.exited()) child.kill_and_reap();
    return child.result();
}

}  // namespace zephra::utils
