#include "support/program_apart.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

namespace zephra::test {

namespace {

// ---- between fork and exec: system calls only ----

bool write_text(const char* path, const char* text) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const std::size_t n = std::strlen(text);
    const bool ok = ::write(fd, text, n) == static_cast<ssize_t>(n);
    ::close(fd);
    return ok;
}

// "<id> <id> 1": the id mapped to itself, alone.
void identity_map(char* out, unsigned id) {
    char digits[16];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + id % 10);
        id /= 10;
    } while (id);
    char* p = out;
    for (int copy = 0; copy < 2; ++copy) {
        for (int i = n - 1; i >= 0; --i) *p++ = digits[i];
        *p++ = ' ';
    }
    *p++ = '1';
    *p = '\0';
}

// ---- in the test process ----

std::filesystem::path runtime_folder() {
    static const std::filesystem::path folder = [] {
        const char* home = std::getenv("HOME");
        std::filesystem::path p = std::filesystem::path(home ? home : "/tmp") / "program-runtime";
        std::filesystem::create_directories(p);
        std::filesystem::permissions(p, std::filesystem::perms::owner_all);
        return p;
    }();
    return folder;
}

bool loopback_port_taken(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool taken = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return taken;
}

}  // namespace

int enter_own_network(uid_t uid, gid_t gid) noexcept {
    // Root enters a network namespace alone; anyone else (or a root without
    // the capability, as in a container) needs a user namespace first.
    bool own_user = false;
    if (::unshare(CLONE_NEWNET) != 0) {
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return errno;
        own_user = true;
        char map[48];
        write_text("/proc/self/setgroups", "deny");
        identity_map(map, uid);
        if (!write_text("/proc/self/uid_map", map)) return errno ? errno : EPERM;
        identity_map(map, gid);
        if (!write_text("/proc/self/gid_map", map)) return errno ? errno : EPERM;
    }
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return errno;
    ifreq ifr{};
    std::memcpy(ifr.ifr_name, "lo", 3);
    int result = 0;
    if (::ioctl(s, SIOCGIFFLAGS, &ifr) != 0) result = errno;
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    if (result == 0 && ::ioctl(s, SIOCSIFFLAGS, &ifr) != 0) result = errno;
    ::close(s);
    if (result != 0) return result;
    if (own_user) {
        // The new user namespace gave every capability over this user's own
        // files; a test process that goes on (no exec) must not keep them.
        __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
        if (::syscall(SYS_capset, &head, none) != 0) return errno;
    }
    return 0;
}

std::optional<std::string> own_network_unavailable() {
    static const std::optional<std::string> why = []() -> std::optional<std::string> {
        const uid_t uid = ::geteuid();
        const gid_t gid = ::getegid();
        const pid_t pid = ::fork();
        if (pid < 0) return std::string("fork: ") + std::strerror(errno);
        if (pid == 0) ::_exit(enter_own_network(uid, gid) & 0xff);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::nullopt;
        const int e = WIFEXITED(status) ? WEXITSTATUS(status) : 0;
        return std::string("no network namespace of its own can be made here (") +
               (e ? std::strerror(e) : "the probe did not exit") + ")";
    }();
    return why;
}

void keep_apart(QProcess& process) {
    if (own_network_unavailable()) return;
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    process.setChildProcessModifier([uid, gid] {
        if (enter_own_network(uid, gid) != 0) ::_exit(125);
    });
}

QProcessEnvironment program_environment(const QString& login) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    const QString runtime = QString::fromStdString(runtime_folder().string());
    env.insert("USER", login);
    env.insert("XDG_RUNTIME_DIR", runtime);
    // An address where no bus answers: with none set, the bus library would
    // look in the runtime folder and then start a bus of its own.
    env.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + runtime + "/no-bus");
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.remove("ZEPHRA_DEV");
    return env;
}

std::optional<std::string> fixed_ports_shared() {
    const auto why = own_network_unavailable();
    if (!why) return std::nullopt;
    for (const int port : {17342, 17343})
        if (loopback_port_taken(port))
            return *why + " and 127.0.0.1:" + std::to_string(port) +
                   " is taken (a Zephra of this user may be running)";
    return std::nullopt;
}

bool in_own_network() {
    const char* v = std::getenv(kOwnNetworkVariable);
    return v && std::strcmp(v, "1") == 0;
}

SelfRun rerun_in_own_network() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string name = std::string(info->test_suite_name()) + "." + info->name();
    return run_self(name, {{kOwnNetworkVariable, "1"}});
}

}  // namespace zephra::test
