// Start-up of the real program beside a bare PyQt6 window, in one run:
//
// - start: from starting the process to the moment its first top-level
//   window is mapped on the X server (seen as a MapNotify on the root window
//   for a window whose _NET_WM_PID is the process), and the CPU time the
//   process had used by then (its threads' run times from
//   /proc/<pid>/task/*/schedstat, read as the map is seen);
// - RSS: the process's resident memory after 5 s of idling with the window
//   shown.
//
// The program starts as a signed-in user with a store of 200 conversations
// (a data root of its own under a temporary HOME, prepared here with the
// program's own store and session code). Restoring the sign-in asks the back
// end for the account ("GET /api/v1/user", retried on failure) on a thread of
// its own while the window is made. The build's test settings put the back end at
// 127.0.0.1:9; this program moves itself into a network namespace of its own
// (no other program on the machine sees it) and answers that port there with
// the account record, as a working back end does. The same start is timed
// offline too (nothing listening: the lookup fails after its retries), and
// the program signed out (sign-in page, no call): its own start-up cost.
// The reference is
// bench/chat_startup_bare.py, a PyQt6 program that shows a window with the
// same widgets (sidebar with account header, New Chat, section bar and a
// 200-item list; the chat column with its scrolled message area and input
// bar) and nothing else. They run in turn, A B C D A B C D ..., five times
// each; medians are printed, and the median over the rounds of each start
// divided by the bare window's start of the same round (wall and CPU time).
// Without a DISPLAY it runs itself under xvfb-run; the reference needs
// Debian's python3-pyqt6 (scripts/bench.sh installs it).
//
//   bench_chat_startup [ROUNDS] [OTHER_BUILD...]
//
// OTHER_BUILD: the zephra program of another build (say, of the commit
// before a change), started signed in right after this build's signed-in
// start in every round and compared with the same bare window; its shared
// libraries are taken from ../lib beside it when that folder exists.
//
// A small timing program rather than Google Benchmark: it times other
// processes. Run it from a Release build (scripts/bench.sh).
// Before the X headers, whose macros (Success, None) clash with its names.
#include <httplib.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/data/paths.h"
#include "app/data/storage.h"
#include "app/utils/json_text.h"
#include "paired_samples.h"

extern char** environ;

using namespace zephra;
namespace fs = std::filesystem;

namespace {

std::string base64url(const std::string& in) {
    static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    unsigned val = 0;
    int bits = -6;
    for (unsigned char c : in) {
        val = (val << 8) + c;
        bits += 8;
        while (bits >= 0) {
            out.push_back(abc[(val >> bits) & 0x3F]);
            bits -= 6;
        }
    }
    if (bits > -6) out.push_back(abc[((val << 8) >> (bits + 8)) & 0x3F]);
    return out;
}

// A signed-in user "bench" with 200 conversations under `home`.
void prepare_home(const fs::path& home) {
    setenv("HOME", home.c_str(), 1);
    paths::set_current_user("bench", std::string("u-bench"));
    ConversationStore store;
    for (int i = 0; i < 200; ++i) {
        auto c = std::make_shared<Conversation>(std::nullopt, "Conversation " + std::to_string(i));
        c->messages = Json::array({Json{{"role", "user"}, {"content", "hello " + std::to_string(i)}},
                                   Json{{"role", "assistant"}, {"content", "Hello! How can I help?"}}});
        if (i % 3 == 0) c->mode = "teach";
        store.conversations.push_back(c);
    }
    store.save();
    // An unexpiring access token in the session file.
    const std::string token = base64url(R"({"alg":"none","typ":"JWT"})") + "." +
                              base64url(R"({"sub":"u-bench","username":"bench","exp":4102444800})") + ".sig";
    const Json session{{"username", "bench"}, {"user_id", "u-bench"}, {"access_token", token}};
    std::ofstream(paths::SESSION_FILE()) << utils::dump_indented(session);
}

long rss_kb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

std::optional<long> window_pid(Display* d, Window w) {
    static const Atom net_wm_pid = XInternAtom(d, "_NET_WM_PID", False);
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    std::optional<long> out;
    if (XGetWindowProperty(d, w, net_wm_pid, 0, 1, False, XA_CARDINAL, &type, &format, &n, &after, &data) == Success &&
        data && n == 1 && format == 32)
        out = *reinterpret_cast<long*>(data);
    if (data) XFree(data);
    return out;
}

struct Run {
    double start_ms = -1;  // -1: no window within the time limit
    double cpu_ms = -1;    // CPU time of the process when its window was mapped
    double rss_mb = -1;
};

// CPU time used so far by the live threads of `pid` (its start-up threads
// are alive while the first window is mapped), in milliseconds.
double cpu_ms_of(pid_t pid) {
    double ns = 0;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream in(task.path() / "schedstat");
        unsigned long long on_cpu = 0;
        if (in >> on_cpu) ns += static_cast<double>(on_cpu);
    }
    return ns / 1e6;
}

// Starts argv with `env`, waits for its first mapped top-level window, idles
// 5 s, reads its RSS and ends it.
Run run_once(Display* d, const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    using clock = std::chrono::steady_clock;
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    while (XPending(d)) {
        XEvent skip;
        XNextEvent(d, &skip);
    }
    Run run;
    pid_t pid = 0;
    const auto t0 = clock::now();
    if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), envp.data()) != 0) return run;
    const auto limit = t0 + std::chrono::seconds(30);
    while (run.start_ms < 0 && clock::now() < limit) {
        if (!XPending(d)) {
            pollfd p{ConnectionNumber(d), POLLIN, 0};
            poll(&p, 1, 50);
            continue;
        }
        XEvent ev;
        XNextEvent(d, &ev);
        if (ev.type != MapNotify) continue;
        const auto mapped = clock::now();
        if (window_pid(d, ev.xmap.window) == pid) {
            run.cpu_ms = cpu_ms_of(pid);
            run.start_ms = std::chrono::duration<double, std::milli>(mapped - t0).count();
        }
    }
    if (run.start_ms >= 0) {
        std::this_thread::sleep_for(std::chrono::seconds(5));
        run.rss_mb = rss_kb(pid) / 1024.0;
    }
    kill(pid, SIGTERM);
    for (int i = 0; i < 40; ++i) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) return run;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return run;
}

bool write_file(const char* path, const std::string& text) {
    const int fd = ::open(path, O_WRONLY);
    if (fd < 0) return false;
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

// Moves this process (and the programs it starts) into a network namespace
// of its own with loopback up; an unprivileged user gets a user namespace
// with it. Must run before any thread is started. Empty on success, else why.
std::string enter_private_network() {
    if (::unshare(CLONE_NEWNET) != 0) {
        const uid_t uid = ::getuid();
        const gid_t gid = ::getgid();
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
            return std::string("unshare: ") + std::strerror(errno);
        write_file("/proc/self/setgroups", "deny");
        if (!write_file("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
            !write_file("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1"))
            return "cannot map the user into the new namespace";
    }
    const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0) return std::string("socket: ") + std::strerror(errno);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    if (up) {
        ifr.ifr_flags |= IFF_UP;
        up = ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    }
    ::close(s);
    return up ? std::string() : std::string("cannot bring loopback up: ") + std::strerror(errno);
}

// The back end at 127.0.0.1:9 inside the private namespace, answering the
// account lookup with the signed-in user's record in the usual envelope.
class AccountServer {
public:
    bool start() {
        server_ = std::make_unique<httplib::Server>();
        server_->Get("/api/v1/user", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(R"({"code":0,"data":{"id":"u-bench","user_id":"u-bench","username":"bench",)"
                            R"("email":"bench@example.com"},"message":"ok"})",
                            "application/json");
        });
        if (!server_->bind_to_port("127.0.0.1", 9)) return false;
        thread_ = std::thread([this] { server_->listen_after_bind(); });
        while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // The server makes its worker threads after it reports running: a
        // program started meanwhile measured 150 to 300 ms slower before its
        // main() (whatever it was). One answered request and a pause let it
        // settle first.
        httplib::Client probe("127.0.0.1", 9);
        for (int i = 0; i < 100 && !probe.Get("/api/v1/user"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return true;
    }
    void stop() {
        if (thread_.joinable()) {
            server_->stop();
            thread_.join();
        }
        server_.reset();
    }
    ~AccountServer() { stop(); }

private:
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
};

// -1 when no run showed a window.
double median(std::vector<double> v) { return v.empty() ? -1 : bench::median(std::move(v)); }

}  // namespace

int main(int argc, char** argv) {
    const fs::path self = fs::canonical("/proc/self/exe");
    const fs::path program = self.parent_path().parent_path() / "bin" / "zephra";
    const fs::path bare = fs::path(ZEPHRA_BENCH_SOURCE_DIR) / "chat_startup_bare.py";
    int reps = 5;
    if (argc > 1) reps = std::max(1, std::atoi(argv[1]));
    if (!fs::exists(program)) {
        std::fprintf(stderr, "%s is not built\n", program.c_str());
        return 1;
    }
    if (!std::getenv("DISPLAY")) {
        // No X server: run again under a private one.
        std::vector<std::string> again = {"xvfb-run", "-a", "-s", "-screen 0 1920x1080x24 -nolisten tcp",
                                          self.string()};
        for (int i = 1; i < argc; ++i) again.emplace_back(argv[i]);
        std::vector<char*> args;
        for (auto& a : again) args.push_back(a.data());
        args.push_back(nullptr);
        execvp("xvfb-run", args.data());
        std::fprintf(stderr, "no X display and no xvfb-run\n");
        return 1;
    }
    if (const std::string why = enter_private_network(); !why.empty()) {
        std::fprintf(stderr, "no private network namespace for the back end (%s)\n", why.c_str());
        return 1;
    }
    Display* d = XOpenDisplay(nullptr);
    if (!d) {
        std::fprintf(stderr, "cannot open the X display\n");
        return 1;
    }
    XSelectInput(d, DefaultRootWindow(d), SubstructureNotifyMask);
    XSync(d, False);

    const fs::path home = fs::temp_directory_path() / ("zephra-bench-startup-" + std::to_string(::getpid()));
    const fs::path home_out = home.string() + "-out";
    // The runtime folder too is its own: the instance socket lives there, and
    // a killed run leaves it behind.
    const fs::path runtime = home.string() + "-run";
    fs::create_directories(home);
    fs::create_directories(home_out);
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    prepare_home(home);

    // The environment both programs get: this one's, with the prepared HOME,
    // the X platform and no session bus (no keyring to wait for).
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string kv = *e;
        if (kv.rfind("HOME=", 0) == 0 || kv.rfind("USER=", 0) == 0 || kv.rfind("QT_QPA_PLATFORM=", 0) == 0 ||
            kv.rfind("DBUS_SESSION_BUS_ADDRESS=", 0) == 0 || kv.rfind("XDG_RUNTIME_DIR=", 0) == 0)
            continue;
        env.push_back(kv);
    }
    env.push_back("QT_QPA_PLATFORM=xcb");
    env.push_back("XDG_RUNTIME_DIR=" + runtime.string());
    env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent");

    auto with = [&](const fs::path& h, int r, const char* kind) {
        std::vector<std::string> e = env;
        e.push_back("HOME=" + h.string());
        // A login name of its own per run: no earlier run's instance socket.
        e.push_back("USER=zbench" + std::to_string(::getpid()) + "r" + std::to_string(r) + kind);
        return e;
    };
    // The runs of one kind of start, and each run's start (wall and CPU
    // time) over the bare window's in the same round: the two ran one after
    // the other, so a change of load between rounds cancels out.
    struct Series {
        explicit Series(std::string n) : name(std::move(n)) {}
        std::string name;
        std::vector<double> start, cpu, rss, x_bare, cpu_x_bare;
        void keep(const Run& r, const Run& bare) {
            if (r.start_ms < 0) return;
            start.push_back(r.start_ms);
            cpu.push_back(r.cpu_ms);
            rss.push_back(r.rss_mb);
            if (bare.start_ms > 0) x_bare.push_back(r.start_ms / bare.start_ms);
            if (bare.cpu_ms > 0) cpu_x_bare.push_back(r.cpu_ms / bare.cpu_ms);
        }
    };
    Series a{"Zephra signed in with 200 conversations"}, b{"bare PyQt6 window"}, o{"Zephra signed out"},
        f{"Zephra signed in offline"};
    // Other builds, each started signed in right after this one.
    std::vector<std::pair<fs::path, Series>> others;
    for (int i = 2; i < argc; ++i) {
        const fs::path other = fs::absolute(argv[i]);
        if (!fs::exists(other)) {
            std::fprintf(stderr, "%s does not exist\n", other.c_str());
            return 1;
        }
        others.push_back({other, Series{"other build " + other.string() + " signed in"}});
    }
    auto other_env = [&](const fs::path& other, int r, std::size_t i) {
        std::vector<std::string> e = with(home, r, ("x" + std::to_string(i)).c_str());
        const fs::path libs = other.parent_path().parent_path() / "lib";
        if (fs::is_directory(libs)) e.push_back("LD_LIBRARY_PATH=" + libs.string());
        return e;
    };
    auto print_run = [](const char* name, const Run& run) {
        std::printf("; %s %.0f ms (CPU %.0f ms), %.1f MB", name, run.start_ms, run.cpu_ms, run.rss_mb);
    };
    AccountServer backend;
    for (int r = 0; r < reps; ++r) {
        if (!backend.start()) {
            std::fprintf(stderr, "cannot listen on 127.0.0.1:9 in the private namespace\n");
            return 1;
        }
        const Run run_a = run_once(d, {program.string()}, with(home, r, "a"));
        std::vector<Run> run_x;
        for (std::size_t i = 0; i < others.size(); ++i)
            run_x.push_back(run_once(d, {others[i].first.string()}, other_env(others[i].first, r, i)));
        backend.stop();
        const Run run_b = run_once(d, {"/usr/bin/python3", bare.string()}, with(home_out, r, "b"));
        const Run run_o = run_once(d, {program.string()}, with(home_out, r, "o"));
        const Run run_f = run_once(d, {program.string()}, with(home, r, "f"));
        std::printf("run %d", r + 1);
        print_run("Zephra signed in", run_a);
        for (std::size_t i = 0; i < others.size(); ++i)
            print_run(("other build " + std::to_string(i + 1) + " signed in").c_str(), run_x[i]);
        print_run("bare PyQt6", run_b);
        print_run("Zephra signed out", run_o);
        print_run("Zephra signed in offline", run_f);
        std::printf("\n");
        std::fflush(stdout);
        a.keep(run_a, run_b);
        for (std::size_t i = 0; i < others.size(); ++i) others[i].second.keep(run_x[i], run_b);
        b.keep(run_b, run_b);
        o.keep(run_o, run_b);
        f.keep(run_f, run_b);
    }
    std::vector<const Series*> all = {&a};
    for (const auto& other : others) all.push_back(&other.second);
    all.insert(all.end(), {&f, &o, &b});
    std::printf("start to first shown window, medians of %d rounds (wall / CPU time; each over the bare window's "
                "start in the same round, median of the rounds' ratios, wall / CPU):\n", reps);
    for (const Series* series : all)
        std::printf("  %s: %.0f / %.0f ms; %.2f / %.2f\n", series->name.c_str(), median(series->start),
                    median(series->cpu), median(series->x_bare), median(series->cpu_x_bare));
    std::printf("RSS after 5 s idle (median):");
    for (const Series* series : all) std::printf(" %s %.1f MB;", series->name.c_str(), median(series->rss));
    std::printf(" goal: faster than the bare window, under 80 MB\n");
    XCloseDisplay(d);
    std::error_code ec;
    fs::remove_all(home, ec);
    fs::remove_all(home_out, ec);
    fs::remove_all(runtime, ec);
    return 0;
}
