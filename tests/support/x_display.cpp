#include "support/x_display.h"

#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace zephra::test {

XDisplay::XDisplay(int width, int height, int depth) : width_(width), height_(height) {
    if (const char* d = std::getenv("DISPLAY")) {
        had_display_ = true;
        old_display_ = d;
    }
    int fds[2];
    if (::pipe(fds) != 0) return;
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x" + std::to_string(depth);
    const std::string fd_text = std::to_string(fds[1]);
    std::vector<std::string> argv{"/usr/bin/Xvfb", "-displayfd", fd_text, "-screen", "0", screen,
                                  "-nolisten", "tcp", "-noreset", "+extension", "RANDR"};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    const int rc = ::posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        pid_ = -1;
        return;
    }
    // Xvfb writes the display number it took once it is listening.
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        if (::poll(&p, 1, 200) <= 0) continue;
        char c = 0;
        const auto n = ::read(fds[0], &c, 1);
        if (n <= 0 || c == '\n') break;
        number.push_back(c);
    }
    ::close(fds[0]);
    if (number.empty()) return;
    const std::string name = ":" + number;
    while (std::chrono::steady_clock::now() < deadline) {
        if (Display* d = XOpenDisplay(name.c_str())) {
            XCloseDisplay(d);
            name_ = name;
            ::setenv("DISPLAY", name_.c_str(), 1);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

XDisplay::~XDisplay() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    if (had_display_)
        ::setenv("DISPLAY", old_display_.c_str(), 1);
    else
        ::unsetenv("DISPLAY");
}

int XDisplay::run(const std::string& command) const {
    const std::string full = "DISPLAY=" + name_ + " " + command;
    const int status = std::system(full.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool XDisplay::split_monitors(int left_width) {
    if (!ok() || left_width <= 0 || left_width >= width_) return false;
    // Physical sizes in millimetres only matter for DPI; keep them plausible.
    auto geom = [](int w, int h, int x) {
        return std::to_string(w) + "/" + std::to_string(w / 4) + "x" + std::to_string(h) + "/" +
               std::to_string(h / 4) + "+" + std::to_string(x) + "+0";
    };
    const int right = width_ - left_width;
    return run("xrandr --setmonitor left " + geom(left_width, height_, 0) + " none >/dev/null 2>&1") == 0 &&
           run("xrandr --setmonitor '*right' " + geom(right, height_, left_width) + " none >/dev/null 2>&1") == 0;
}

}  // namespace zephra::test
