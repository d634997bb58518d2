// Global input capture on a real X server: XTest input in, actions out.
#include "app/screen_record/capture/input_digest.h"
#include "app/screen_record/capture/screen_grabber.h"

// GoogleTest before Xlib, whose None macro would break its type lists.
#include <gtest/gtest.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <dirent.h>

#include <chrono>
#include <cmath>
#include <thread>

using namespace zephra;
using namespace zephra::screen_record;

namespace {

double wall_now() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

void settle_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// A tiny XTest script runner over its own connection.
class XScript {
public:
    XScript() : dpy_(XOpenDisplay(nullptr)) {}
    ~XScript() {
        if (dpy_) XCloseDisplay(dpy_);
    }
    bool ok() const { return dpy_ != nullptr; }
    void move(int x, int y) { XTestFakeMotionEvent(dpy_, -1, x, y, CurrentTime), sync(); }
    void button(int b, bool down) { XTestFakeButtonEvent(dpy_, b, down, CurrentTime), sync(); }
    void click(int b = 1) {
        button(b, true);
        settle_ms(30);
        button(b, false);
    }
    void key(KeySym sym, bool down) {
        XTestFakeKeyEvent(dpy_, XKeysymToKeycode(dpy_, sym), down, CurrentTime);
        sync();
    }
    void tap(KeySym sym) {
        key(sym, true);
        settle_ms(20);
        key(sym, false);
        settle_ms(20);
    }
    void chord(KeySym mod, KeySym k) {
        key(mod, true);
        settle_ms(20);
        tap(k);
        key(mod, false);
        settle_ms(20);
    }

private:
    void sync() { XSync(dpy_, False); }
    Display* dpy_;
};

std::size_t count_entries(const char* dir) {
    std::size_t n = 0;
    if (DIR* d = opendir(dir)) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

}  // namespace

TEST(InputCaptureX11, ScriptYieldsTheActionList) {
    XScript x;
    ASSERT_TRUE(x.ok()) << "needs an X display";
    const MonitorGeometry mon = primary_monitor();
    ASSERT_EQ(mon.width, 1920);
    ASSERT_EQ(mon.height, 1080);

    InputDigest digest([] { return 3L; });
    const double start = wall_now();
    digest.start_monitoring(start);
    EXPECT_TRUE(digest.input_monitor.start_error().empty()) << digest.input_monitor.start_error();

    x.move(96, 108);
    x.click();
    settle_ms(700);
    x.move(384, 324);
    x.click();
    settle_ms(60);
    x.click();
    settle_ms(700);
    x.move(480, 540);
    x.button(1, true);
    for (int i = 1; i <= 10; ++i) {
        x.move(480 + 24 * i, 540 + 27 * i);
        settle_ms(10);
    }
    x.button(1, false);
    settle_ms(700);
    x.move(960, 270);
    for (int i = 0; i < 3; ++i) x.click(5);
    settle_ms(300);
    for (KeySym k : {XK_h, XK_i, XK_space, XK_t, XK_h, XK_e, XK_r, XK_e}) x.tap(k);
    const double before_suppressed = wall_now();
    for (KeySym k : {XK_z, XK_z}) x.tap(k);  // typed into our own dialog: suppressed
    const double after_suppressed = wall_now();
    settle_ms(50);
    x.chord(XK_Control_L, XK_c);
    x.chord(XK_Shift_L, XK_h);
    x.tap(XK_Return);
    x.tap(XK_F5);
    settle_ms(300);

    const Json actions = digest.stop_monitoring(std::vector<SuppressRange>{{before_suppressed, after_suppressed}});
    ASSERT_EQ(actions.size(), 9u) << actions.dump(1);
    auto frac = [](int v, int size) { return double(v) / double(size); };
    EXPECT_EQ(actions[0]["type"], "click");
    EXPECT_EQ(actions[0]["position"], Json::array({frac(96, 1920), frac(108, 1080)}));
    EXPECT_EQ(actions[0]["button"], "Button.left");
    EXPECT_EQ(actions[1]["type"], "double_click");
    EXPECT_EQ(actions[1]["position"], Json::array({0.2, 0.3}));
    EXPECT_EQ(actions[2]["type"], "drag");
    EXPECT_EQ(actions[2]["from"], Json::array({0.25, 0.5}));
    EXPECT_EQ(actions[2]["to"], Json::array({frac(720, 1920), frac(810, 1080)}));
    EXPECT_EQ(actions[3]["type"], "scroll");
    EXPECT_EQ(actions[3]["position"], Json::array({0.5, 0.25}));
    EXPECT_EQ(actions[3]["delta"], Json::array({0, -3}));
    EXPECT_EQ(actions[4], (Json{{"type", "type"}, {"text", "hi there"}, {"timestamp", actions[4]["timestamp"]}}));
    EXPECT_EQ(actions[5]["keys"], Json::array({"Ctrl", "C"}));
    EXPECT_EQ(actions[6]["keys"], Json::array({"Shift", "H"}));
    EXPECT_EQ(actions[7]["key"], "Enter");
    EXPECT_EQ(actions[8]["key"], "F5");
    double prev = 0.0;
    for (const auto& a : actions) {
        const double t = a.contains("timestamp") ? a["timestamp"].get<double>() : a["timestamp_end"].get<double>();
        EXPECT_GE(t, prev);
        prev = t;
    }
    EXPECT_LT(prev, wall_now() - start);
    // Every raw event carries the frame number of its moment.
    for (const auto& e : digest.raw_events.events) EXPECT_EQ(e.frame, 3);
}

TEST(InputCaptureX11, StartAndStopLeaveNoThreadOrConnection) {
    XScript x;
    ASSERT_TRUE(x.ok()) << "needs an X display";
    InputDigest digest([] { return 0L; });
    digest.start_monitoring();
    digest.stop_monitoring();
    const std::size_t threads = count_entries("/proc/self/task");
    const std::size_t fds = count_entries("/proc/self/fd");
    for (int i = 0; i < 20; ++i) {
        digest.start_monitoring();
        if (i % 2 == 0) x.move(10 + i, 10);
        digest.stop_monitoring();  // also when no event arrived
    }
    EXPECT_EQ(count_entries("/proc/self/task"), threads);
    EXPECT_EQ(count_entries("/proc/self/fd"), fds);
}
