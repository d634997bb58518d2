// Recording capture figures (README, "Recording capture"):
//  1. aggregation of 150,000 to 1,200,000 synthetic raw events (taking the
//     log in beside a plain copy of it, the aggregation pass, time per event,
//     bytes per stored event);
//  2. the input monitor's CPU share while another process moves the pointer
//     1,000 times a second through XTest (needs an X display);
//  3. frame capture of a changing 1920x1080 screen: the highest sustained
//     frame rate and the CPU share at the recording rate of 20 fps, once
//     from a synthetic source (drawing the pointer, scaling and JPEG
//     encoding only) and once through the X11 capture backend while another
//     process repaints a full-screen window 30 times a second (needs an X
//     display of 1920x1080).
// Run: xvfb-run -a -s "-screen 0 1920x1080x24" build-bench/bench/bench_recording_capture

#include "app/screen_record/capture/frame_digest.h"
#include "app/screen_record/capture/input_digest.h"

// Qt before Xlib: Xlib's macros break Qt's headers.
#include <QGuiApplication>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <csignal>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

using namespace zephra;
using namespace zephra::screen_record;
using Clock = std::chrono::steady_clock;

namespace {

double cpu_seconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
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
        std::printf("| %s | %d | %.1f | %.1f %% | %.0f | %.2f |\n", source, fps, rate, 100.0 * cpu / wall, mean_kb,
                    mean_kb * 1024.0 * 20 * 600 / 1e9);
    }
}

void bench_frames() {
    make_screens();
    std::printf("## Frame capture of a changing 1920x1080 screen, 10 s per row\n");
    std::printf("| source | target fps | sustained fps | CPU share of one core | mean JPEG size (KB) |"
                " 10 min at 20 fps in memory (GB) |\n|---|---|---|---|---|---|\n");
    frame_digest_hooks().make_source = [](int) { return std::make_unique<ChangingScreen>(); };
    frame_digest_hooks().pointer_position = [] { return std::make_pair(500.0, 400.0); };
    frame_rows("synthetic (no grab)");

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
    frame_rows("X11 capture backend");
    kill(painter, SIGKILL);
    waitpid(painter, nullptr, 0);
}

}  // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    bench_aggregation();
    bench_monitor_cpu();
    bench_frames();
    return 0;
}
