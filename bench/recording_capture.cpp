// Recording capture figures (README, "Recording capture"):
//  1. aggregation of 150,000 / 300,000 / 600,000 synthetic raw events (time,
//     time per event, bytes per stored event);
//  2. the input monitor's CPU share while another process moves the pointer
//     1,000 times a second through XTest (needs an X display);
//  3. frame capture of a changing 1920x1080 screen: the highest sustained
//     frame rate and the CPU share at the recording rate of 20 fps.
// Run: xvfb-run -a -s "-screen 0 1920x1080x24" build-release/bench/bench_recording_capture

#include "app/screen_record/capture/frame_digest.h"
#include "app/screen_record/capture/input_digest.h"

// Qt before Xlib: Xlib's macros break Qt's headers.
#include <QGuiApplication>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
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

void bench_aggregation() {
    std::printf("## Aggregation (sizeof RawEvent = %zu bytes)\n", sizeof(RawEvent));
    std::printf("| raw events | actions | time (ms) | ns per event | bytes per stored event |\n|---|---|---|---|---|\n");
    for (std::size_t n : {150000u, 300000u, 600000u}) {
        RawEventLog log = synthetic_log(n);
        const double bytes = double(log.events.capacity() * sizeof(RawEvent)) / double(n);
        double best = 1e9;
        std::size_t actions = 0;
        for (int rep = 0; rep < 5; ++rep) {
            const auto t0 = Clock::now();
            actions = EventAggregator(log, 1920, 1080).aggregate().size();
            best = std::min(best, seconds_since(t0));
        }
        std::printf("| %zu | %zu | %.1f | %.0f | %.1f |\n", n, actions, best * 1e3, best * 1e9 / double(n), bytes);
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

void bench_frames() {
    make_screens();
    frame_digest_hooks().make_source = [](int) { return std::make_unique<ChangingScreen>(); };
    frame_digest_hooks().pointer_position = [] { return std::make_pair(500.0, 400.0); };
    std::printf("## Frame capture of a changing 1920x1080 screen (synthetic source)\n");
    std::printf("| target fps | achieved fps | CPU share of one core | mean JPEG size (KB) |\n|---|---|---|---|\n");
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
        std::printf("| %d | %.1f | %.1f %% | %.0f |\n", fps, double(frames.size()) / wall, 100.0 * cpu / wall,
                    frames.empty() ? 0.0 : bytes / double(frames.size()) / 1024.0);
    }
}

}  // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    bench_aggregation();
    bench_monitor_cpu();
    bench_frames();
    return 0;
}
