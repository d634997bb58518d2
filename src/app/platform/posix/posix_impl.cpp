#include "app/platform/posix/posix_impl.h"


#include "app/platform/x11/input_shape.h"
#include "app/platform/x11/screen_grab.h"
#include "app/diag/console.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <chrono>
#include <thread>

extern char** environ;

namespace zephra::platform {

namespace {

std::string trim_blanks(const std::string& s) {
    const char* ws = " \t\r\n\f\v";
    const auto b = s.find_first_not_of(ws);
    if (b == std::string::npos) return {};
    const auto e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

bool is_executable_file(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

std::vector<std::string> split_words(const std::string& s) {
    std::vector<std::string> out;
    std::istringstream in(s);
    std::string w;
    while (in >> w) out.push_back(w);
    return out;
}

}  // namespace

namespace posix_detail {

std::string find_on_path(const std::string& name) {
    if (name.empty()) return {};
    if (name.find('/') != std::string::npos) return is_executable_file(name) ? name : std::string();
    const char* env = std::getenv("PATH");
    const std::string path = env ? env : "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= path.size()) {
        auto end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        std::string dir = path.substr(start, end - start);
        if (dir.empty()) dir = ".";
        const std::string candidate = dir + "/" + name;
        if (is_executable_file(candidate)) return candidate;
        start = end + 1;
    }
    return {};
}

bool spawn_detached(const std::vector<std::string>& argv, int check_ms) {
    if (argv.empty()) return false;
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Nothing of ours (sockets, the session lock files, pipes) leaks into
    // the opener or the browser it starts.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Its own process group, so a terminal's Ctrl+C aimed at us spares it.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);

    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, args[0], &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        diag::console_error_line_of("[_platform] could not start ", argv[0], ": ", std::strerror(rc));
        return false;
    }
    // An opener usually hands over and ends at once; its exit status tells
    // whether the hand-over worked. One still running after the check is
    // taken as working (some openers stay with the program they started).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(check_ms);
    while (check_ms > 0) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
            diag::console_error_line_of("[_platform] ", argv[0], " failed: ", (WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status)) : "killed by signal " + std::to_string(WTERMSIG(status))));
            return false;
        }
        if (r < 0 && errno != EINTR) return true;  // reaped elsewhere; nothing more to learn
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Reap the command whenever it ends; nobody waits for it.
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return true;
}

bool launch_from_browser_variable(const std::string& url) {
    const char* env = std::getenv("BROWSER");
    if (!env) return false;
    const std::string value = env;
    std::size_t start = 0;
    while (start <= value.size()) {
        auto end = value.find(':', start);
        if (end == std::string::npos) end = value.size();
        auto words = split_words(value.substr(start, end - start));
        start = end + 1;
        if (words.empty()) continue;
        bool substituted = false;
        for (auto& w : words) {
            const auto at = w.find("%s");
            if (at != std::string::npos) {
                w.replace(at, 2, url);
                substituted = true;
            }
        }
        if (!substituted) words.push_back(url);
        const std::string exe = find_on_path(words[0]);
        if (exe.empty()) continue;
        words[0] = exe;
        if (spawn_detached(words, kOpenerCheckMs)) return true;
    }
    return false;
}

}  // namespace posix_detail

bool PosixImpl::open_default_browser(const std::string& url_in) {
    const std::string url = trim_blanks(url_in);
    if (url.empty()) return false;
    for (const char* opener : {"xdg-open", "open"}) {
        const std::string exe = posix_detail::find_on_path(opener);
        if (exe.empty()) continue;
        // A started opener decides: its failure is the answer, not a reason
        // to hand the address to a second program.
        return posix_detail::spawn_detached({exe, url}, posix_detail::kOpenerCheckMs);
    }
    return posix_detail::launch_from_browser_variable(url);
}

bool PosixImpl::set_window_clickthrough(WindowHandle* w, bool on) {
    if (!w) return false;
    const std::uintptr_t id = w->native_id();
    if (!id) return false;
    return x11::set_input_passthrough(static_cast<unsigned long>(id), on);
}

std::unique_ptr<CaptureBackend> PosixImpl::make_capture_backend(int /*fps*/) {
    return std::make_unique<GrabberCaptureBackend>();
}

GrabberCaptureBackend::GrabberCaptureBackend() : sct_(std::make_unique<x11::ScreenGrabber>()) {
    const auto m = sct_->primary_monitor();
    left_ = m.left;
    top_ = m.top;
    width_ = m.width;
    height_ = m.height;
}

GrabberCaptureBackend::~GrabberCaptureBackend() = default;

FramePtr GrabberCaptureBackend::capture_frame() {
    if (!sct_) throw std::runtime_error("capture backend is closed");
    return sct_->grab({left_, top_, width_, height_, true, {}});
}

void GrabberCaptureBackend::close() { sct_.reset(); }

}  // namespace zephra::platform
