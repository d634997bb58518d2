#include "support/probe_window.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include "support/test_paths.h"

extern char** environ;

namespace zephra::test {

namespace {
using Clock = std::chrono::steady_clock;
}

std::string ProbeWindow::program() { return zephra::test::binary_dir() + "/tests/zephra_probe_window"; }

ProbeWindow::ProbeWindow(const Options& o) : dir_("probe") {
    out_ = (dir_ / "events.jsonl").string();
    write_file(out_, "");
    std::vector<std::string> argv{program(), "--geometry",
                                  std::to_string(o.width) + "x" + std::to_string(o.height) + "+" +
                                      std::to_string(o.x) + "+" + std::to_string(o.y),
                                  "--out", out_};
    if (!o.color.empty()) argv.insert(argv.end(), {"--color", o.color});
    if (o.text_field) argv.push_back("--text-field");
    if (o.text_area) argv.push_back("--text-area");
    if (o.motion) argv.push_back("--motion");
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    // The probe picks the xcb platform itself, whatever the test uses.
    const int rc = ::posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
        pid_ = -1;
        return;
    }
    const auto ready = wait_for_event("ready", 20000);
    if (!ready.is_null()) {
        ready_ = true;
        window_ = std::stoul(ready.value("window", std::string("0")));
    }
}

ProbeWindow::~ProbeWindow() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
}

std::vector<nlohmann::json> ProbeWindow::all_lines() const {
    std::vector<nlohmann::json> out;
    for (const auto& line : text_lines(read_file(out_))) {
        auto j = nlohmann::json::parse(line, nullptr, false);
        if (!j.is_discarded()) out.push_back(std::move(j));
    }
    return out;
}

std::vector<nlohmann::json> ProbeWindow::events() const {
    std::vector<nlohmann::json> out;
    bool after_ready = false;
    for (auto& j : all_lines()) {
        if (after_ready) out.push_back(j);
        if (j.value("event", "") == "ready") after_ready = true;
    }
    return out;
}

nlohmann::json ProbeWindow::wait_for(const std::function<bool(const nlohmann::json&)>& match, int timeout_ms) const {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        for (const auto& j : all_lines())
            if (match(j)) return j;
        if (Clock::now() >= deadline) return nullptr;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

nlohmann::json ProbeWindow::wait_for_event(const std::string& name, int timeout_ms) const {
    return wait_for([&](const nlohmann::json& j) { return j.value("event", "") == name; }, timeout_ms);
}

std::string ProbeWindow::wait_for_text(const std::string& expected, int timeout_ms) const {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    std::string last;
    for (;;) {
        for (const auto& j : all_lines())
            if (j.value("event", "") == "text") last = j.value("text", "");
        if (last == expected || Clock::now() >= deadline) return last;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace zephra::test
