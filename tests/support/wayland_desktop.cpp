#include "support/wayland_desktop.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <thread>
#include <vector>

#include "app/platform/subprocess.h"

extern char** environ;

namespace zephra::test {

namespace fs = std::filesystem;

WaylandDesktop::WaylandDesktop() {
    const auto weston = utils::find_on_path("weston");
    if (!weston) {
        error_ = "weston is not installed (scripts/install-deps.sh installs it)";
        return;
    }
    // Wayland clients refuse a runtime folder others may enter.
    ::chmod(runtime_.path().c_str(), 0700);
    const std::string log = (runtime_ / "weston.log").string();
    // Headless: no window on the test's X server, and a runtime folder of
    // its own.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string kv = *e;
        if (kv.rfind("DISPLAY=", 0) == 0 || kv.rfind("WAYLAND_DISPLAY=", 0) == 0 ||
            kv.rfind("XDG_RUNTIME_DIR=", 0) == 0)
            continue;
        env.push_back(kv);
    }
    env.push_back("XDG_RUNTIME_DIR=" + runtime_.path().string());
    std::vector<std::string> argv{weston->string(), "--backend=headless-backend.so", "--socket=" + socket_,
                                  "--idle-time=0", "--log=" + log};
    std::vector<char*> args, envp;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    const int rc = ::posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
        pid_ = -1;
        error_ = "could not start weston";
        return;
    }
    // The socket appears once Weston accepts clients; its shell client
    // starts a moment later, and clients are served from then on.
    const fs::path socket = runtime_ / socket_;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            error_ = "weston ended at start: " + read_file(log);
            return;
        }
        std::error_code ec;
        if (fs::exists(socket, ec)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    error_ = "weston's socket did not appear: " + read_file(log);
}

WaylandDesktop::~WaylandDesktop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

WaylandDesktop::Run WaylandDesktop::run_self(const std::string& gtest_filter, const std::string& marker) const {
    if (!ok()) return Run{-1, error_};
    return test::run_self(gtest_filter, {{"DISPLAY", std::nullopt},
                                         {"XDG_RUNTIME_DIR", runtime_.path().string()},
                                         {"WAYLAND_DISPLAY", socket_},
                                         {"QT_QPA_PLATFORM", "wayland"},
                                         {marker, "1"}});
}

}  // namespace zephra::test
