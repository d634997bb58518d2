// The model-ready screenshot (grab + Lanczos resize to 1280x720 + pointer +
// PNG at zlib level 4 + base64) of a busy 1920x1080 screen, beside the same
// work done with Python and Pillow (also at level 4) on the same screen in
// the same run, call by call in turn (ours, then Pillow's, then ours ...),
// each with its wall time and the CPU time of its whole process (our PNG
// encoder uses up to four threads, Pillow one); the stages are timed inside
// one capture each, so they add up to that capture. And the time from an
// action call to the moment another process's window receives the click.
//
// Runs its own Xvfb (1920x1080x24) unless ZEPHRA_BENCH_DISPLAY names one.
// The screen is painted with a deterministic busy picture: photo-like
// textures, a page of small text, toolbars. Pillow is taken from the system
// Python (/usr/bin/python3, package python3-pil).
#include "app/tools/desktop/desk_control.h"
#include "app/tools/desktop/desk_image.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QColor>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

// Xlib last: its macros (Bool, Status) break Qt headers included after it.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include "load_average.h"

namespace dc = zephra::tools::desk_control;
namespace img = zephra::tools::desk_image;

namespace {

using zephra::bench::load_average;

double now_ms() {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// ---- the busy screen ----------------------------------------------------------

float hash_noise(int x, int y, int seed) {
    std::uint32_t h = static_cast<std::uint32_t>(x) * 374761393u + static_cast<std::uint32_t>(y) * 668265263u +
                      static_cast<std::uint32_t>(seed) * 2246822519u;
    h = (h ^ (h >> 13)) * 1274126177u;
    return static_cast<float>((h ^ (h >> 16)) & 0xFFFF) / 65535.f;
}

float value_noise(float x, float y, int seed) {
    const int xi = static_cast<int>(std::floor(x)), yi = static_cast<int>(std::floor(y));
    const float fx = x - xi, fy = y - yi;
    const float sx = fx * fx * (3 - 2 * fx), sy = fy * fy * (3 - 2 * fy);
    const float a = hash_noise(xi, yi, seed), b = hash_noise(xi + 1, yi, seed);
    const float c = hash_noise(xi, yi + 1, seed), d = hash_noise(xi + 1, yi + 1, seed);
    return (a + (b - a) * sx) + ((c + (d - c) * sx) - (a + (b - a) * sx)) * sy;
}

// A photo-like texture: several octaves of noise, tinted.
void paint_photo(QImage& im, QRect r, int seed) {
    for (int y = r.top(); y <= r.bottom(); ++y) {
        auto* row = reinterpret_cast<QRgb*>(im.scanLine(y));
        for (int x = r.left(); x <= r.right(); ++x) {
            float v[3];
            for (int c = 0; c < 3; ++c) {
                float s = 0, amp = 0.5f, f = 1.f / 96;
                for (int o = 0; o < 6; ++o, amp *= 0.5f, f *= 2) s += amp * value_noise(x * f, y * f, seed * 7 + c * 31 + o);
                v[c] = s;
            }
            const float sky = static_cast<float>(y - r.top()) / r.height();
            row[x] = qRgb(std::clamp(static_cast<int>(255 * (0.6f * v[0] + 0.3f * sky)), 0, 255),
                          std::clamp(static_cast<int>(255 * (0.7f * v[1] + 0.1f)), 0, 255),
                          std::clamp(static_cast<int>(255 * (0.5f * v[2] + 0.4f * (1 - sky))), 0, 255));
        }
    }
}

QImage busy_screen() {
    QImage im(1920, 1080, QImage::Format_RGB32);
    im.fill(QColor(236, 238, 242));
    paint_photo(im, QRect(40, 80, 820, 520), 1);
    paint_photo(im, QRect(880, 80, 520, 360), 2);
    paint_photo(im, QRect(1420, 80, 460, 360), 3);
    paint_photo(im, QRect(40, 640, 400, 400), 4);
    QPainter p(&im);
    p.fillRect(0, 0, 1920, 56, QColor(45, 52, 64));
    for (int i = 0; i < 30; ++i) p.fillRect(16 + i * 44, 12, 32, 32, QColor::fromHsv((i * 37) % 360, 160, 220));
    p.fillRect(460, 640, 1420, 420, Qt::white);
    p.fillRect(880, 460, 1000, 160, QColor(250, 250, 252));
    QFont f = p.font();
    f.setPixelSize(13);
    p.setFont(f);
    std::mt19937 rng(11);
    const char* words[] = {"desktop", "control", "screenshot", "model", "pointer", "window", "the", "of", "and",
                           "resize", "monitor", "Zephra", "assistant", "chat", "file", "agent", "lorem", "ipsum"};
    for (int line = 0; line < 26; ++line) {
        std::string text;
        while (text.size() < 190) text += std::string(words[rng() % 18]) + " ";
        p.setPen(line % 5 == 0 ? QColor(20, 60, 160) : QColor(30, 30, 30));
        p.drawText(476, 660 + line * 15, QString::fromStdString(text));
    }
    for (int line = 0; line < 9; ++line) {
        std::string text;
        while (text.size() < 120) text += std::string(words[rng() % 18]) + " ";
        p.drawText(896, 480 + line * 15, QString::fromStdString(text));
    }
    p.end();
    return im;
}

void show_on_root(Display* d, const QImage& im) {
    const int scr = DefaultScreen(d);
    const Window root = RootWindow(d, scr);
    Pixmap pm = XCreatePixmap(d, root, im.width(), im.height(), DefaultDepth(d, scr));
    XImage* xi = XCreateImage(d, DefaultVisual(d, scr), DefaultDepth(d, scr), ZPixmap, 0,
                              const_cast<char*>(reinterpret_cast<const char*>(im.constBits())), im.width(), im.height(),
                              32, im.bytesPerLine());
    GC gc = XCreateGC(d, pm, 0, nullptr);
    XPutImage(d, pm, gc, xi, 0, 0, 0, 0, im.width(), im.height());
    xi->data = nullptr;
    XDestroyImage(xi);
    XFreeGC(d, gc);
    XSetWindowBackgroundPixmap(d, root, pm);
    XClearWindow(d, root);
    XSync(d, False);
}

// ---- the other process that receives clicks -----------------------------------

long long mono_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

int run_listener() {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return 1;
    const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 1200, 700, 600, 300, 0, 0, 0x336699);
    XSelectInput(d, w, ButtonPressMask | ExposureMask);
    XMapRaised(d, w);
    XSync(d, False);
    bool ready = false;
    for (;;) {
        XEvent ev;
        XNextEvent(d, &ev);
        if (ev.type == Expose && !ready) {
            ready = true;
            std::printf("ready\n");
            std::fflush(stdout);
        } else if (ev.type == ButtonPress) {
            std::printf("%lld\n", mono_ns());
            std::fflush(stdout);
        }
    }
}

// Pillow's capture, one per line read from standard input; each answers
// one line: whole, grab, resize, pointer, PNG, base64 (wall ms), whole CPU
// ms, PNG bytes.
const char* kPillow = R"PY(
import base64, io, os, sys, time
from PIL import Image, ImageDraw, ImageGrab
disp = os.environ["DISPLAY"]
arrow = [(0, 0), (0, 17), (4, 12), (7, 19), (10, 17), (7, 11), (13, 11)]
for _ in sys.stdin:
    c0 = time.process_time()
    t0 = time.perf_counter()
    im = ImageGrab.grab(xdisplay=disp)
    t1 = time.perf_counter()
    small = im.resize((1280, 720), Image.LANCZOS)
    t2 = time.perf_counter()
    d = ImageDraw.Draw(small)
    pts = [(466 + dx, 266 + dy) for dx, dy in arrow]
    d.polygon(pts, fill="white")
    d.line(pts + [pts[0]], fill="black", width=1, joint="miter")
    t3 = time.perf_counter()
    buf = io.BytesIO()
    small.save(buf, format="PNG", compress_level=4)
    t4 = time.perf_counter()
    b64 = base64.b64encode(buf.getvalue()).decode("ascii")
    t5 = time.perf_counter()
    c5 = time.process_time()
    ms = lambda a, b: (b - a) * 1000
    print("%.3f %.3f %.3f %.3f %.3f %.3f %.3f %d" % (ms(t0, t5), ms(t0, t1), ms(t1, t2), ms(t2, t3), ms(t3, t4),
                                                     ms(t4, t5), ms(c0, c5), len(buf.getvalue())), flush=True)
)PY";

double cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// The Pillow process, answering one capture per request.
struct Pillow {
    pid_t pid = -1;
    FILE* to = nullptr;
    FILE* from = nullptr;
    bool start() {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return false;
        pid = fork();
        if (pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[1]);
            close(out[0]);
            execl("/usr/bin/python3", "python3", "-c", kPillow, static_cast<char*>(nullptr));
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        to = fdopen(in[1], "w");
        from = fdopen(out[0], "r");
        return to && from;
    }
    // whole, grab, resize, pointer, png, b64, cpu, bytes; false when Pillow failed.
    bool capture(double v[7], long& bytes) {
        if (!to || std::fputs("go\n", to) < 0 || std::fflush(to) != 0) return false;
        char line[256];
        if (!std::fgets(line, sizeof line, from)) return false;
        return std::sscanf(line, "%lf %lf %lf %lf %lf %lf %lf %ld", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6],
                           &bytes) == 8;
    }
    void stop() {
        if (to) std::fclose(to);  // end of input: the script ends
        if (from) std::fclose(from);
        if (pid > 0) waitpid(pid, nullptr, 0);
        to = from = nullptr;
        pid = -1;
    }
    ~Pillow() { stop(); }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--listener") == 0) return run_listener();
    // A Pillow process that failed must not end us when we write to it.
    ::signal(SIGPIPE, SIG_IGN);
    int reps = 15;
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--reps=", 7) == 0) reps = std::max(1, std::atoi(argv[i] + 7));

    // An X server of our own unless one was named.
    pid_t xvfb = -1;
    if (const char* named = std::getenv("ZEPHRA_BENCH_DISPLAY")) {
        setenv("DISPLAY", named, 1);
    } else {
        int fds[2];
        if (pipe(fds) != 0) return 1;
        xvfb = fork();
        if (xvfb == 0) {
            close(fds[0]);
            const std::string fd = std::to_string(fds[1]);
            int devnull = open("/dev/null", O_WRONLY);
            dup2(devnull, 2);
            execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1920x1080x24", "-nolisten", "tcp",
                   static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        char buf[32] = {};
        const ssize_t n = read(fds[0], buf, sizeof buf - 1);
        close(fds[0]);
        if (n <= 0) {
            std::fprintf(stderr, "desk_capture: Xvfb did not start\n");
            return 1;
        }
        setenv("DISPLAY", (":" + std::string(buf, std::strcspn(buf, "\n"))).c_str(), 1);
    }
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QGuiApplication app(argc, argv);

    // The server can refuse the first connections while it settles.
    Display* d = nullptr;
    for (int i = 0; i < 50 && !(d = XOpenDisplay(nullptr)); ++i) usleep(100000);
    if (!d) {
        std::fprintf(stderr, "desk_capture: cannot open display %s\n", std::getenv("DISPLAY"));
        return 1;
    }
    show_on_root(d, busy_screen());
    XTestFakeMotionEvent(d, -1, 700, 400, CurrentTime);
    XSync(d, False);

    // Ours and Pillow's in turn, call by call. Ours: the real call (whole),
    // then the same work stage by stage, each stage timed inside that one
    // staged capture. The PNG sizes at levels 1 and 6 are taken once.
    std::vector<double> total, total_cpu, staged, grab, resize, pointer, png, b64;
    std::vector<double> p_total, p_cpu, p_grab, p_resize, p_pointer, p_png, p_b64;
    std::size_t png_bytes = 0, png1_bytes = 0, png6_bytes = 0;
    long p_bytes = 0;
    double png1_ms = 0, png6_ms = 0;
    Pillow pillow;
    bool pillow_ok = pillow.start();
    const std::string load_start = load_average();
    {
        dc::capture_screenshot_base64(1280, 720);  // warm: set-up (the automation), shared memory
        const auto a = dc::_automation();
        const dc::Region r = dc::_resolve_monitor();
        double warm[7];
        if (pillow_ok) pillow_ok = pillow.capture(warm, p_bytes);
        for (int i = 0; i < reps; ++i) {
            double c0 = cpu_ms(), t0 = now_ms();
            dc::capture_screenshot_base64(1280, 720);
            total.push_back(now_ms() - t0);
            total_cpu.push_back(cpu_ms() - c0);

            if (pillow_ok) {
                double v[7];
                if ((pillow_ok = pillow.capture(v, p_bytes))) {
                    p_total.push_back(v[0]);
                    p_grab.push_back(v[1]);
                    p_resize.push_back(v[2]);
                    p_pointer.push_back(v[3]);
                    p_png.push_back(v[4]);
                    p_b64.push_back(v[5]);
                    p_cpu.push_back(v[6]);
                }
            }

            const double s0 = now_ms();
            double t = s0;
            QImage shot = a->screenshot(r);
            grab.push_back(now_ms() - t);
            t = now_ms();
            QImage small = img::resize_lanczos3(shot, 1280, 720);
            resize.push_back(now_ms() - t);
            t = now_ms();
            dc::_draw_cursor(small, 466, 266);
            pointer.push_back(now_ms() - t);
            t = now_ms();
            const std::string bytes = img::encode_png(small, 4);
            png.push_back(now_ms() - t);
            png_bytes = bytes.size();
            t = now_ms();
            const std::string text = img::base64_encode(bytes);
            b64.push_back(now_ms() - t);
            staged.push_back(now_ms() - s0);
            if (i == 0) {
                t = now_ms();
                png1_bytes = img::encode_png(small, 1).size();
                png1_ms = now_ms() - t;
                t = now_ms();
                png6_bytes = img::encode_png(small, 6).size();
                png6_ms = now_ms() - t;
            }
        }
    }
    const std::string load_end = load_average();
    pillow.stop();

    // Action to receipt by another process.
    std::vector<double> latency;
    {
        int fds[2];
        if (pipe(fds) != 0) {
            std::fprintf(stderr, "desk_capture: pipe failed\n");
            return 1;
        }
        const pid_t child = fork();
        if (child == 0) {
            dup2(fds[1], 1);
            const int devnull = open("/dev/null", O_WRONLY);
            dup2(devnull, 2);
            close(fds[0]);
            execl("/proc/self/exe", argv[0], "--listener", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        FILE* in = fdopen(fds[0], "r");
        char line[64];
        if (in && std::fgets(line, sizeof line, in) && std::strncmp(line, "ready", 5) == 0) {
            for (int i = 0; i < reps; ++i) {
                const long long t0 = mono_ns();
                dc::execute_action(dc::ActionProxy(zephra::Json{{"type", "click"}, {"x", 1000 + i}, {"y", 560}}));
                if (!std::fgets(line, sizeof line, in)) break;
                latency.push_back((std::atoll(line) - t0) / 1e6);
            }
        }
        kill(child, SIGTERM);
        waitpid(child, nullptr, 0);
        if (in) fclose(in);
    }

    std::printf("Model-ready screenshot of a busy 1920x1080 screen, median of %d, in turn with Pillow (ms);"
                " load average %s at the start, %s at the end\n",
                reps, load_start.c_str(), load_end.c_str());
    std::printf("  %-40s %10s %10s\n", "", "Zephra", "Pillow");
    auto row = [&](const char* name, const std::vector<double>& ours, const std::vector<double>& theirs) {
        std::printf("  %-40s %10.2f %10s\n", name, median(ours),
                    theirs.empty() ? "-" : std::to_string(median(theirs)).substr(0, 7).c_str());
    };
    row("whole capture, wall", total, p_total);
    row("whole capture, CPU (whole process)", total_cpu, p_cpu);
    row("stages, one capture each: grab", grab, p_grab);
    row("  Lanczos resize", resize, p_resize);
    row("  pointer", pointer, p_pointer);
    row("  PNG (zlib level 4)", png, p_png);
    row("  base64", b64, p_b64);
    std::vector<double> p_staged;
    for (std::size_t i = 0; i < p_grab.size(); ++i)
        p_staged.push_back(p_grab[i] + p_resize[i] + p_pointer[i] + p_png[i] + p_b64[i]);
    row("  the staged capture as a whole", staged, p_staged);
    std::printf("  %-40s %10zu %10ld\n", "PNG bytes", png_bytes, p_bytes);
    std::printf("  %-40s %10.2f  (%zu bytes)\n", "(our PNG at zlib level 1, once)", png1_ms, png1_bytes);
    std::printf("  %-40s %10.2f  (%zu bytes)\n", "(our PNG at zlib level 6, once)", png6_ms, png6_bytes);
    if (!p_total.empty()) {
        std::printf("  %-40s %10.2f\n", "ratio Zephra / Pillow, wall", median(total) / median(p_total));
        std::printf("  %-40s %10.2f\n", "ratio Zephra / Pillow, CPU", median(total_cpu) / median(p_cpu));
    } else {
        std::printf("  Pillow not measured (install python3-pil)\n");
    }
    std::printf("Click: action call to receipt in another process, median of %zu (ms)\n", latency.size());
    std::printf("  %-34s %8.2f\n", "action to receipt", median(latency));
    std::printf("  %-34s %8.2f\n", "pause after each input call", 50.0);
    std::printf("  %-34s %8.2f\n", "gap between actions", 100.0);

    XCloseDisplay(d);
    dc::reset_for_tests();  // closes desktop control's connection before the server goes
    if (xvfb > 0) {
        kill(xvfb, SIGTERM);
        waitpid(xvfb, nullptr, 0);
    }
    return 0;
}
