// Click-through on X11: an overlay marked click-through lets a synthetic
// click reach the window of another client below it.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QWindow>

#include <chrono>
#include <thread>

#include "app/platform/platform.h"
#include "support/probe_window.h"
#include "ui/platform_window.h"

// After the facade: Xlib defines Status as a macro.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace zephra::platform {
namespace {

using test::ProbeWindow;

void serve_ms(int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

void xtest_click(int x, int y) {
    Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
    XTestFakeButtonEvent(d, 1, True, CurrentTime);
    XTestFakeButtonEvent(d, 1, False, CurrentTime);
    XSync(d, False);
    XCloseDisplay(d);
}

long presses(const ProbeWindow& probe) {
    long n = 0;
    for (const auto& e : probe.events()) n += e.value("event", "") == "button_press";
    return n;
}

TEST(ClickThrough, OverlayLetsClicksReachTheWindowBelow) {
    set_impl_for_tests(nullptr);
    ProbeWindow below({.x = 300, .y = 300, .width = 200, .height = 200});
    ASSERT_TRUE(below.ready());

    QWindow overlay;
    ui::PlatformWindow handle(&overlay);
    overlay.setFlags(Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::Tool);
    overlay.setGeometry(250, 250, 300, 300);
    overlay.show();
    for (int i = 0; i < 200 && !overlay.isExposed(); ++i) serve_ms(10);
    ASSERT_TRUE(overlay.isExposed());

    // Without click-through the overlay takes the click.
    xtest_click(400, 400);
    serve_ms(300);
    EXPECT_EQ(presses(below), 0);

    EXPECT_TRUE(set_window_clickthrough(&handle, true));
    xtest_click(401, 402);
    const auto press = below.wait_for_event("button_press");
    ASSERT_FALSE(press.is_null());
    EXPECT_EQ(press["button"], 1);
    EXPECT_EQ(press["root_x"], 401);
    EXPECT_EQ(press["root_y"], 402);
    EXPECT_EQ(press["x"], 101);
    EXPECT_EQ(press["y"], 102);

    // Hit-testing comes back when it is switched off.
    EXPECT_TRUE(set_window_clickthrough(&handle, false));
    serve_ms(50);
    const long before = presses(below);
    xtest_click(410, 410);
    serve_ms(300);
    EXPECT_EQ(presses(below), before);
    // Capture exclusion has no X11 form.
    EXPECT_FALSE(set_window_capture_excluded(&handle, true));
}

}  // namespace
}  // namespace zephra::platform
