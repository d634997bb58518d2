#include "support/browser_stub.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <thread>

namespace zephra::test {

namespace fs = std::filesystem;

BrowserStub::BrowserStub(Mode mode, const std::string& command) : dir_("browser-stub") {
    const char* path = std::getenv("PATH");
    old_path_ = path ? path : "";
    const char* browser = std::getenv("BROWSER");
    had_browser_ = browser != nullptr;
    old_browser_ = browser ? browser : "";
    ::unsetenv("BROWSER");
    if (mode == Mode::None) {
        ::setenv("PATH", dir_.path().c_str(), 1);
        return;
    }
    const fs::path log = dir_ / "links.log";
    std::ostringstream script;
    // The opener's whole command line as any local user reads it (from
    // /proc), one line per start.
    const fs::path cmdlines = dir_ / "cmdlines.log";
    script << "#!/bin/sh\n"
           << "{ tr '\\000' ' ' < /proc/$$/cmdline; echo; } >> '" << cmdlines.string() << "'\n"
           << "printf '%s\\n' \"$1\" >> '" << log.string() << "'\n";
    if (mode == Mode::Run) script << command << " \"$1\" >/dev/null 2>&1 &\n";
    script << "exit 0\n";
    write_file(dir_ / "xdg-open", script.str());
    fs::permissions(dir_ / "xdg-open", fs::perms::owner_all);
    ::setenv("PATH", (dir_.path().string() + ":" + old_path_).c_str(), 1);
}

BrowserStub::~BrowserStub() {
    ::setenv("PATH", old_path_.c_str(), 1);
    if (had_browser_) ::setenv("BROWSER", old_browser_.c_str(), 1);
}

std::string BrowserStub::links() const { return read_file(dir_ / "links.log"); }

std::string BrowserStub::command_lines() const { return read_file(dir_ / "cmdlines.log"); }

namespace {
std::string first_line_of(const std::function<std::string()>& read, int timeout_ms) {
    for (int waited = 0; waited < timeout_ms; waited += 10) {
        const std::string all = read();
        const auto nl = all.find('\n');
        if (nl != std::string::npos) return all.substr(0, nl);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return {};
}
}  // namespace

std::string BrowserStub::wait_first_link(int timeout_ms) const {
    return first_line_of([this] { return links(); }, timeout_ms);
}

std::string BrowserStub::wait_first_command_line(int timeout_ms) const {
    // The link is written after the command line: once it is there, so is
    // the whole line.
    if (wait_first_link(timeout_ms).empty()) return {};
    return first_line_of([this] { return command_lines(); }, timeout_ms);
}

int free_loopback_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    const int port = ntohs(addr.sin_port);
    ::close(fd);
    return port;
}

}  // namespace zephra::test
