#include "keyring_peer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "app/platform/posix/posix_impl.h"

namespace zephra::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Waits for `pid` at most `limit`; true when it ended.
bool wait_for_exit(pid_t pid, std::chrono::milliseconds limit, int* status = nullptr) {
    const auto deadline = Clock::now() + limit;
    int st = 0;
    for (;;) {
        const pid_t r = ::waitpid(pid, &st, WNOHANG);
        if (r == pid || (r < 0 && errno == ECHILD)) {
            if (status) *status = st;
            return true;
        }
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
}

// A bus with no service folders: a name nobody owns stays unowned instead of
// starting whatever the system registers for it.
const char kBusConfig[] = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=@DIR@</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

}  // namespace

PeerProcess::~PeerProcess() { stop(); }

bool PeerProcess::start(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    int ip[2], op[2];
    if (::pipe2(ip, O_CLOEXEC) != 0) return false;
    if (::pipe2(op, O_CLOEXEC) != 0) {
        ::close(ip[0]);
        ::close(ip[1]);
        return false;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, ip[0], 0);
    posix_spawn_file_actions_adddup2(&fa, op[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const int rc = ::posix_spawn(&pid_, argv[0].c_str(), &fa, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(ip[0]);
    ::close(op[1]);
    in_ = ip[1];
    out_ = op[0];
    if (rc != 0) pid_ = -1;
    return rc == 0;
}

std::string PeerProcess::read_line(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    std::string line;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return {};
        pollfd p{out_, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return {};
        char c;
        const ssize_t n = ::read(out_, &c, 1);
        if (n <= 0) return {};
        if (c == '\n') return line;
        line += c;
    }
}

bool PeerProcess::send_and_close(const std::string& text) {
    const bool ok = ::write(in_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(in_);
    in_ = -1;
    return ok;
}

void PeerProcess::signal(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
}

void PeerProcess::stop() {
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
    in_ = out_ = -1;
    if (pid_ > 0) {
        ::kill(pid_, SIGCONT);
        ::kill(pid_, SIGTERM);
        if (!wait_for_exit(pid_, 5s)) {
            ::kill(pid_, SIGKILL);
            wait_for_exit(pid_, 5s);
        }
    }
    pid_ = -1;
}

bool KeyringPeer::available() {
    return !platform::posix_detail::find_on_path("dbus-daemon").empty() &&
           !platform::posix_detail::find_on_path("dbus-send").empty() &&
           !platform::posix_detail::find_on_path("gnome-keyring-daemon").empty();
}

std::vector<std::string> KeyringPeer::child_env(const fs::path& home) const {
    // No DISPLAY: a daemon of ours never raises a window.
    std::vector<std::string> env = {"HOME=" + home.string(), "XDG_RUNTIME_DIR=" + home.string(),
                                    "XDG_DATA_HOME=" + (home / "data").string(),
                                    "XDG_CONFIG_HOME=" + (home / "config").string()};
    if (const char* path = std::getenv("PATH")) env.push_back(std::string("PATH=") + path);
    if (!address_.empty()) env.push_back("DBUS_SESSION_BUS_ADDRESS=" + address_);
    return env;
}

bool KeyringPeer::name_has_owner(const std::string& name) {
    PeerProcess ask;
    const std::vector<std::string> argv = {platform::posix_detail::find_on_path("dbus-send"),
                                           "--bus=" + address_,
                                           "--print-reply",
                                           "--reply-timeout=2000",
                                           "--dest=org.freedesktop.DBus",
                                           "/org/freedesktop/DBus",
                                           "org.freedesktop.DBus.NameHasOwner",
                                           "string:" + name};
    if (!ask.start(argv, child_env(dir_ / "ask"))) return false;
    for (std::string line = ask.read_line(3s); !line.empty(); line = ask.read_line(3s)) {
        if (line.find("boolean true") != std::string::npos) return true;
        if (line.find("boolean false") != std::string::npos) return false;
    }
    return false;
}

bool KeyringPeer::lock_default_collection() {
    PeerProcess ask;
    const std::vector<std::string> argv = {platform::posix_detail::find_on_path("dbus-send"),
                                           "--bus=" + address_,
                                           "--print-reply",
                                           "--reply-timeout=2000",
                                           "--dest=org.freedesktop.secrets",
                                           "/org/freedesktop/secrets",
                                           "org.freedesktop.Secret.Service.Lock",
                                           "array:objpath:/org/freedesktop/secrets/aliases/default"};
    if (!ask.start(argv, child_env(dir_ / "ask"))) return false;
    // The reply lists the locked objects, then the prompt path ("/" when
    // no prompt was needed).
    for (std::string line = ask.read_line(3s); !line.empty(); line = ask.read_line(3s))
        if (line.find("object path \"/org/freedesktop/secrets/") != std::string::npos) return true;
    return false;
}

std::string KeyringPeer::start() {
    const fs::path bus_home = dir_ / "bus", keyring_home = dir_ / "keyring";
    fs::create_directories(bus_home);
    fs::create_directories(keyring_home);
    fs::permissions(keyring_home, fs::perms::owner_all, fs::perm_options::replace);
    std::string config = kBusConfig;
    config.replace(config.find("@DIR@"), 5, bus_home.string());
    write_file(dir_ / "bus.conf", config);

    if (!bus_.start({platform::posix_detail::find_on_path("dbus-daemon"),
                     "--config-file=" + (dir_ / "bus.conf").string(), "--nofork", "--print-address=1"},
                    child_env(bus_home)))
        return "dbus-daemon did not start";
    address_ = bus_.read_line(10s);
    if (address_.empty()) return "dbus-daemon printed no address";
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);

    if (!keyring_.start({platform::posix_detail::find_on_path("gnome-keyring-daemon"), "--foreground", "--unlock",
                         "--components=secrets"},
                        child_env(keyring_home)))
        return "gnome-keyring-daemon did not start";
    if (!keyring_.send_and_close("test-keyring-password")) return "the keyring password could not be sent";

    // Our daemon must own the name before the first call: until then a call
    // would fail (or, on a bus with service folders, start another keyring).
    return wait_for_name(true);
}

std::string KeyringPeer::wait_for_name(bool owned) {
    const auto deadline = Clock::now() + 20s;
    while (name_has_owner("org.freedesktop.secrets") != owned) {
        if (Clock::now() >= deadline)
            return owned ? "the keyring did not claim its name on the private bus"
                         : "the keyring did not leave the private bus";
        std::this_thread::sleep_for(50ms);
    }
    return {};
}

void KeyringPeer::freeze() { keyring_.signal(SIGSTOP); }
void KeyringPeer::thaw() { keyring_.signal(SIGCONT); }

}  // namespace zephra::test
