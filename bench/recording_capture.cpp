// Recording capture figures (README, "Recording capture"):
//  1. aggregation of 150,000 to 1,200,000 synthetic raw events (taking the
//     log in beside a plain copy of it, the aggregation pass, time per event,
//     bytes per stored event);
//  2. the input monitor's CPU share while another process moves the pointer
//     1,000 times a second through XTest (needs an X display);
//  3. frame capture of a changing 1920x1080 screen: 10-second rows of the
//     highest sustained frame rate and the CPU share at 20 fps from a
//     synthetic source (drawing the pointer and JPEG encoding only) and
//     through the X11 capture backend while another process repaints a
//     full-screen window 30 times a second; then a whole recording at 20 fps
//     through the X11 backend (10 minutes unless --capture-minutes=N says
//     otherwise), minute by minute: frames, the recording process's CPU, the
//     X server's CPU (its /proc stat, beside the same repainting without a
//     recording) and the resident memory. Needs an X display of 1920x1080.
// Run: xvfb-run -a -s "-screen 0 1920x1080x24" build-bench/bench/bench_recording_capture [--capture-minutes=10]
//      [--only-long-recording]

#include "app/screen_record/capture/frame_digest.h"
#include "app/screen_record/capture/input_digest.h"

// Qt before Xlib: Xlib's macros break Qt's headers.
#include <QGuiApplication>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <csignal>
#include <filesystem>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "load_average.h"

using namespace zephra;
using namespace zephra::screen_record;
using Clock = std::chrono::steady_clock;

namespace {

using zephra::bench::load_average;

double cpu_seconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// CPU seconds (user + system) of another process, from /proc/<pid>/stat;
// negative when it cannot be read.
double process_cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    for (int i = 3; i <= 15 && (fields >> field); ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// The X server process of DISPLAY: an Xvfb (or Xorg) whose command line
// names the display. -1 when none is found (a remote or foreign server).
pid_t x_server_pid() {
    const char* display = std::getenv("DISPLAY");
    if (!display) return -1;
    std::string name = display;
    name = name.substr(0, name.find('.', name.find(':')));  // ":99.0" -> ":99"
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "cmdline");
        std::string cmd((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::vector<std::string> args;
        std::string arg;
        std::istringstream split(cmd);
        while (std::getline(split, arg, '\0')) args.push_back(arg);
        if (args.empty()) continue;
        const std::string exe = std::filesystem::path(args[0]).filename().string();
        if (exe != "Xvfb" && exe != "Xorg" && exe != "X") continue;
        for (const auto& a : args)
            if (a == name) return pid_t(std::stol(pid));
    }
    return -1;
}

double resident_mb() {
    std::ifstream in("/proc/self/statm");
    long pages = 0, resident = 0;
    in >> pages >> resident;
    return double(resident) * double(sysconf(_SC_PAGESIZE)) / 1e6;
}

std::string percent(double share) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %%", 100.0 * share);
    return text;
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// A 10-minute-like stream: pointer moves with a click, a scroll notch or a
// typed word now and then.
RawEventLog synthetic_log(std::size_t n) {
    RawEventLog log;
    log.events.reserve(n);
    double t = 1.7e9;
    std::size_t i = 0;
    while (log.events.size() < n) {
        t += 0.001;
        const double x = double(i % 1920) / 1920.0, y = double(i % 1080) / 1080.0;
        switch (i % 1000) {
            case 100: log.add_click(t, x, y, true); break;
            case 101: log.add_click(t, x, y, false); break;
            case 300: log.add_scroll(t, x, y, 0, -1); break;
            case 500: log.add_key(t, "h", true); break;
            case 501: log.add_key(t, "h", false); break;
            case 502: log.add_key(t, "i", true); break;
            case 503: log.add_key(t, "i", false); break;
            case 700: log.add_key(t, "Key.ctrl_l", true); break;
            case 701: log.add_key(t, "c", true); break;
            case 702: log.add_key(t, "c", false); break;
            case 703: log.add_key(t, "Key.ctrl_l", false); break;
            default: log.add_move(t, x, y); break;
        }
        ++i;
    }
    return log;
}

// Aggregation is timed in its two parts: taking the log in (a copy of the
// events, put in time order when they are not) and the pass that turns
// events into actions. The reference is a plain copy of the same events
// into a fresh vector, in the same repetition.
void bench_aggregation() {
    std::printf("## Aggregation (sizeof RawEvent = %zu bytes), best of 5\n", sizeof(RawEvent));
    std::printf("| raw events | actions | reference: plain copy (ms) | taking the log in (ms) | aggregation pass (ms) |"
                " pass, ns per event | bytes per stored event |\n|---|---|---|---|---|---|---|\n");
    for (std::size_t n : {150000u, 300000u, 600000u, 1200000u}) {
        RawEventLog log = synthetic_log(n);
        const double bytes = double(log.events.capacity() * sizeof(RawEvent)) / double(n);
        double best_copy = 1e9, best_take = 1e9, best_pass = 1e9;
        std::size_t actions = 0;
        for (int rep = 0; rep < 5; ++rep) {
            {
                const auto t0 = Clock::now();
                const std::vector<RawEvent> copy(log.events);
                best_copy = std::min(best_copy, seconds_since(t0));
                if (copy.size() != n) std::abort();
            }
            const auto t0 = Clock::now();
            const EventAggregator aggregator(log, 1920, 1080);
            best_take = std::min(best_take, seconds_since(t0));
            const auto t1 = Clock::now();
            actions = aggregator.aggregate().size();
            best_pass = std::min(best_pass, seconds_since(t1));
        }
        std::printf("| %zu | %zu | %.1f | %.1f | %.1f | %.1f | %.1f |\n", n, actions, best_copy * 1e3, best_take * 1e3,
                    best_pass * 1e3, best_pass * 1e9 / double(n), bytes);
    }
}

void bench_monitor_cpu() {
    Display* probe = XOpenDisplay(nullptr);
    if (!probe) {
        std::printf("## Input monitor CPU: skipped (no X display)\n");
        return;
    }
    XCloseDisplay(probe);
    InputMonitor monitor([] { return 0L; });
    monitor.start_monitoring();
    const double seconds = 5.0;
    const pid_t child = fork();
    if (child == 0) {
        Display* dpy = XOpenDisplay(nullptr);
        const auto start = Clock::now();
        for (long i = 0;; ++i) {
            const auto due = start + std::chrono::microseconds(i * 1000);
            if (std::chrono::duration<double>(due - start).count() > seconds) break;
            std::this_thread::sleep_until(due);
            XTestFakeMotionEvent(dpy, -1, int(i % 1900), int((i / 3) % 1000), CurrentTime);
            XFlush(dpy);
        }
        XSync(dpy, False);
        XCloseDisplay(dpy);
        _exit(0);
    }
    const double cpu0 = cpu_seconds();
    const auto t0 = Clock::now();
    waitpid(child, nullptr, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const double wall = seconds_since(t0);
    const double cpu = cpu_seconds() - cpu0;
    const RawEventLog log = monitor.stop_monitoring();
    std::printf("## Input monitor CPU while the pointer moves 1,000 times a second\n");
    std::printf("| events recorded | events/s | CPU share of one core |\n|---|---|---|\n");
    std::printf("| %zu | %.0f | %.1f %% |\n", log.events.size(), double(log.events.size()) / wall, 100.0 * cpu / wall);
}

// A changing 1920x1080 screen: eight different images (a band moving across
// a gradient), made before the measurement and handed out in turn.
std::vector<std::shared_ptr<const std::vector<std::uint8_t>>> g_screens;

void make_screens() {
    const int w = 1920, h = 1080;
    for (int k = 0; k < 8; ++k) {
        auto px = std::make_shared<std::vector<std::uint8_t>>(std::size_t(w) * h * 3);
        const int band = k * 230;
        for (int y = 0; y < h; ++y) {
            std::uint8_t* row = px->data() + std::size_t(y) * w * 3;
            for (int x = 0; x < w; ++x) {
                const bool in_band = x >= band && x < band + 200;
                row[x * 3] = std::uint8_t(in_band ? 255 - y / 5 : x / 8);
                row[x * 3 + 1] = std::uint8_t((x + y + k * 13) & 0xFF);
                row[x * 3 + 2] = std::uint8_t(y / 5);
            }
        }
        g_screens.push_back(px);
    }
}

struct ChangingScreen : FrameSource {
    long tick = 0;
    int width() const override { return 1920; }
    int height() const override { return 1080; }
    std::pair<int, int> origin() const override { return {0, 0}; }
    FrameView capture_frame() override {
        const auto& px = g_screens[std::size_t(tick++) % g_screens.size()];
        return {px, px->data(), 1920, 1080};
    }
    void close() override {}
};

// Another process shows the eight images in turn in a full-screen window,
// 30 times a second, until it is killed; the call returns once the first
// image is on the screen.
pid_t start_repainter() {
    int ready[2];
    if (pipe(ready) != 0) return -1;
    const pid_t child = fork();
    if (child != 0) {
        close(ready[1]);
        char byte = 0;
        if (read(ready[0], &byte, 1) != 1) std::printf("(the repainting process did not start)\n");
        close(ready[0]);
        return child;
    }
    close(ready[0]);
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) _exit(1);
    const int scr = DefaultScreen(dpy);
    const int w = 1920, h = 1080;
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    const Window win = XCreateWindow(dpy, RootWindow(dpy, scr), 0, 0, w, h, 0, CopyFromParent, InputOutput,
                                     CopyFromParent, CWOverrideRedirect, &attrs);
    XMapRaised(dpy, win);
    const GC gc = XCreateGC(dpy, win, 0, nullptr);
    std::vector<XImage*> images;
    for (const auto& px : g_screens) {
        auto* data = static_cast<char*>(std::malloc(std::size_t(w) * h * 4));
        for (std::size_t i = 0; i < std::size_t(w) * h; ++i) {
            data[i * 4] = char((*px)[i * 3 + 2]);
            data[i * 4 + 1] = char((*px)[i * 3 + 1]);
            data[i * 4 + 2] = char((*px)[i * 3]);
            data[i * 4 + 3] = 0;
        }
        images.push_back(XCreateImage(dpy, DefaultVisual(dpy, scr), 24, ZPixmap, 0, data, w, h, 32, 0));
    }
    const auto start = Clock::now();
    for (long i = 0;; ++i) {
        std::this_thread::sleep_until(start + std::chrono::microseconds(i * 33333));
        XPutImage(dpy, win, gc, images[std::size_t(i) % images.size()], 0, 0, 0, 0, w, h);
        XSync(dpy, False);
        if (i == 0 && write(ready[1], "r", 1) == 1) close(ready[1]);
    }
}

void frame_rows(const char* source) {
    for (int fps : {20, 1000}) {
        FrameDigest digest(fps, 85);
        const double cpu0 = cpu_seconds();
        const auto t0 = Clock::now();
        digest.start_recording();
        std::this_thread::sleep_for(std::chrono::seconds(10));
        const auto frames = digest.stop_recording();
        const double wall = seconds_since(t0);
        const double cpu = cpu_seconds() - cpu0;
        double bytes = 0;
        for (const auto& f : frames) bytes += double(f.jpeg->size());
        // The sustained rate: frames per second between the first and the
        // last capture (start-up and stop are left out).
        const double span = frames.size() > 1 ? frames.back().time - frames.front().time : 0.0;
        const double rate = span > 0 ? double(frames.size() - 1) / span : 0.0;
        const double mean_kb = frames.empty() ? 0.0 : bytes / double(frames.size()) / 1024.0;
        std::printf("| %s | %d | 10 s | %.2f | %.1f %% | %.0f | %s |\n", source, fps, rate, 100.0 * cpu / wall, mean_kb,
                    load_average().c_str());
        std::fflush(stdout);
    }
}

// A whole recording at 20 fps through the X11 backend, sampled every minute.
// The X server's CPU for the same repainting without a recording is taken
// first, over `baseline_s` seconds, so that the grabs' share of the
// server's work can be told apart from the repainting's.
void long_recording(double minutes, pid_t server) {
    const double baseline_s = 30.0;
    double server_idle_share = -1;
    if (server > 0) {
        const double s0 = process_cpu_seconds(server);
        const auto t0 = Clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(baseline_s));
        server_idle_share = (process_cpu_seconds(server) - s0) / seconds_since(t0);
    }
    std::printf("\n## A whole recording: X11 backend, 20 fps, %.1f minutes, sampled each minute\n", minutes);
    if (server > 0)
        std::printf("X server (pid %d) while the screen repaints and nothing records, %.0f s: %.1f %% of one core\n",
                    int(server), baseline_s, 100.0 * server_idle_share);
    else
        std::printf("X server: its process was not found, its CPU is not counted\n");
    std::printf("| minute | frames | fps | recording CPU | X server CPU | X server above repainting alone |"
                " resident MB | load average |\n|---|---|---|---|---|---|---|---|\n");
    FrameDigest digest(20, 85);
    const double rss0 = resident_mb();
    const double cpu_start = cpu_seconds();
    const double server_start = server > 0 ? process_cpu_seconds(server) : 0;
    const auto start = Clock::now();
    digest.start_recording();
    double cpu_prev = cpu_start, server_prev = server_start;
    long frames_prev = 0;
    auto prev = start;
    const int samples = std::max(1, int(std::ceil(minutes)));
    for (int m = 1; m <= samples; ++m) {
        const double until = std::min(minutes, double(m)) * 60.0;
        std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(
                                                  std::chrono::duration<double>(until)));
        const auto now = Clock::now();
        const double span = std::chrono::duration<double>(now - prev).count();
        const double cpu = cpu_seconds();
        const double srv = server > 0 ? process_cpu_seconds(server) : 0;
        const long frames = digest.get_current_frame_number();
        std::printf("| %d | %ld | %.2f | %.1f %% | %s | %s | %.0f | %s |\n", m, frames - frames_prev,
                    double(frames - frames_prev) / span, 100.0 * (cpu - cpu_prev) / span,
                    server > 0 ? percent((srv - server_prev) / span).c_str() : "-",
                    server > 0 ? percent((srv - server_prev) / span - server_idle_share).c_str() : "-",
                    resident_mb(), load_average().c_str());
        std::fflush(stdout);
        cpu_prev = cpu;
        server_prev = srv;
        frames_prev = frames;
        prev = now;
    }
    const auto frames = digest.stop_recording();
    const double wall = seconds_since(start);
    const double cpu = cpu_seconds() - cpu_start;
    const double srv = server > 0 ? process_cpu_seconds(server) - server_start : 0;
    double bytes = 0;
    for (const auto& f : frames) bytes += double(f.jpeg->size());
    const double span = frames.size() > 1 ? frames.back().time - frames.front().time : 0.0;
    const double rate = span > 0 ? double(frames.size() - 1) / span : 0.0;
    // The largest gap between two stored frames: a stall shows here.
    double longest_gap = 0;
    for (std::size_t i = 1; i < frames.size(); ++i) longest_gap = std::max(longest_gap, frames[i].time - frames[i - 1].time);
    std::printf("whole recording: %zu frames in %.1f s = %.2f fps (target 20), longest gap %.0f ms;"
                " recording process %.1f %% of one core",
                frames.size(), span, rate, longest_gap * 1e3, 100.0 * cpu / wall);
    if (server > 0)
        std::printf("; X server %.1f %% (%.1f %% above repainting alone)", 100.0 * srv / wall,
                    100.0 * (srv / wall - server_idle_share));
    std::printf("; mean JPEG %.0f KB; frames held in memory %.0f MB; resident memory grew %.0f MB\n",
                frames.empty() ? 0.0 : bytes / double(frames.size()) / 1024.0, bytes / 1e6, resident_mb() - rss0);
}

void bench_frames(double minutes, bool long_only) {
    make_screens();
    std::printf("## Frame capture of a changing 1920x1080 screen\n");
    std::printf("| source | target fps | ran | sustained fps | CPU share of one core | mean JPEG size (KB) |"
                " load average |\n|---|---|---|---|---|---|---|\n");
    if (!long_only) {
        frame_digest_hooks().make_source = [](int) { return std::make_unique<ChangingScreen>(); };
        frame_digest_hooks().pointer_position = [] { return std::make_pair(500.0, 400.0); };
        frame_rows("synthetic (no grab)");
    }

    reset_frame_digest_hooks();
    Display* probe = XOpenDisplay(nullptr);
    if (!probe) return;
    const bool full_hd = DisplayWidth(probe, DefaultScreen(probe)) == 1920 &&
                         DisplayHeight(probe, DefaultScreen(probe)) == 1080;
    XCloseDisplay(probe);
    if (!full_hd) {
        std::printf("(X11 capture skipped: the display is not 1920x1080)\n");
        return;
    }
    const pid_t painter = start_repainter();
    if (painter <= 0) return;
    if (!long_only) frame_rows("X11 capture backend");
    if (minutes > 0) long_recording(minutes, x_server_pid());
    kill(painter, SIGKILL);
    waitpid(painter, nullptr, 0);
}

}  // namespace

int main(int argc, char** argv) {
    double minutes = 10.0;
    bool long_only = false;  // --only-long-recording: the whole recording alone (for profiling)
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--capture-minutes=", 18) == 0) minutes = std::atof(argv[i] + 18);
        if (std::strcmp(argv[i], "--only-long-recording") == 0) long_only = true;
    }
    QGuiApplication app(argc, argv);
    std::printf("load average at the start: %s\n", load_average().c_str());
    if (!long_only) {
        bench_aggregation();
        bench_monitor_cpu();
    }
    bench_frames(minutes, long_only);
    std::printf("load average at the end: %s\n", load_average().c_str());
    return 0;
}
