#include <gtest/gtest.h>

#include <memory>

#include "app/platform/posix/posix_impl.h"
#include "app/platform/x11/screen_grab.h"
#include "support/event_wait.h"
#include "support/probe_window.h"
#include "support/x_display.h"

namespace zephra::platform {
namespace {

using test::ProbeWindow;
using test::XDisplay;

struct Rgb {
    int r, g, b;
};

Rgb at(const RgbFrame& f, int x, int y) {
    const auto* p = f.pixel(x, y);
    return {p[0], p[1], p[2]};
}

void expect_colour(const RgbFrame& f, int x, int y, Rgb want) {
    const Rgb got = at(f, x, y);
    EXPECT_EQ(got.r, want.r) << "at " << x << "," << y;
    EXPECT_EQ(got.g, want.g) << "at " << x << "," << y;
    EXPECT_EQ(got.b, want.b) << "at " << x << "," << y;
}

class ScreenGrab : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override { x11::ScreenGrabber::force_plain_get_image_for_tests(GetParam()); }
    void TearDown() override { x11::ScreenGrabber::force_plain_get_image_for_tests(false); }
};

// A painted window's pixels come back with their exact colours, on the
// shared-memory path and on the plain one.
TEST_P(ScreenGrab, PaintedWindowComesBackWithExactColours) {
    XDisplay display(2560, 1440);
    ASSERT_TRUE(display.ok());
    ProbeWindow red({.x = 100, .y = 200, .width = 300, .height = 150, .color = "d02010"});
    ProbeWindow blue({.x = 2000, .y = 1000, .width = 200, .height = 100, .color = "1030e0"});
    ASSERT_TRUE(red.ready() && blue.ready());

    GrabberCaptureBackend backend;
    EXPECT_EQ(backend.width(), 2560);
    EXPECT_EQ(backend.height(), 1440);
    EXPECT_EQ(backend.origin(), std::make_pair(0, 0));
    const FramePtr frame = backend.capture_frame();
    ASSERT_TRUE(frame);
    ASSERT_EQ(frame->width, 2560);
    ASSERT_EQ(frame->height, 1440);
    ASSERT_EQ(frame->rgb.size(), std::size_t(2560) * 1440 * 3);
    for (auto [x, y] : {std::pair{100, 200}, {399, 349}, {250, 275}}) expect_colour(*frame, x, y, {0xd0, 0x20, 0x10});
    for (auto [x, y] : {std::pair{2000, 1000}, {2199, 1099}}) expect_colour(*frame, x, y, {0x10, 0x30, 0xe0});
    // Just outside the red window: the black root.
    expect_colour(*frame, 99, 200, {0, 0, 0});
    expect_colour(*frame, 400, 349, {0, 0, 0});

    // Each grab is a new frame; the old one is left as it was.
    const FramePtr again = backend.capture_frame();
    EXPECT_NE(again.get(), frame.get());
    backend.close();
    backend.close();
    EXPECT_THROW(backend.capture_frame(), std::runtime_error);
}

// A grab fills a buffer handed out before only once nobody holds that
// frame any more: frames still held keep their pixels. Areas whose width is
// not a multiple of four pixels come back whole.
TEST_P(ScreenGrab, HeldFramesKeepTheirPixelsWhileBuffersAreReused) {
    XDisplay display(640, 480);
    ASSERT_TRUE(display.ok());
    ProbeWindow red({.x = 10, .y = 10, .width = 100, .height = 50, .color = "d02010"});
    ASSERT_TRUE(red.ready());
    x11::ScreenGrabber grabber;
    const x11::MonitorRect whole{0, 0, 640, 480, true, {}};

    const FramePtr first = grabber.grab(whole);
    expect_colour(*first, 10, 10, {0xd0, 0x20, 0x10});
    {
        ProbeWindow green({.x = 10, .y = 10, .width = 100, .height = 50, .color = "20c040"});
        ASSERT_TRUE(green.ready());
        FramePtr second = grabber.grab(whole);
        EXPECT_NE(second.get(), first.get());
        expect_colour(*second, 10, 10, {0x20, 0xc0, 0x40});
        const RgbFrame* released = second.get();
        second.reset();
        const FramePtr third = grabber.grab(whole);
        EXPECT_EQ(third.get(), released);  // refilled, not made anew
        expect_colour(*third, 109, 59, {0x20, 0xc0, 0x40});
        expect_colour(*third, 110, 59, {0, 0, 0});
        // The frame held all along is untouched.
        expect_colour(*first, 10, 10, {0xd0, 0x20, 0x10});
        expect_colour(*first, 109, 59, {0xd0, 0x20, 0x10});
    }
    // With the green window gone, the red one paints the uncovered area
    // again in its own time.
    ASSERT_TRUE(test::wait_until([&] {
        const FramePtr f = grabber.grab({10, 20, 1, 1, true, {}});
        return f->pixel(0, 0)[0] == 0xd0 && f->pixel(0, 0)[1] == 0x20 && f->pixel(0, 0)[2] == 0x10;
    }, 10000)) << "the red window was not drawn again";

    for (int width : {1, 3, 5, 7, 13}) {
        const FramePtr strip = grabber.grab({9, 20, width, 2, true, {}});
        ASSERT_EQ(strip->width, width);
        ASSERT_EQ(strip->rgb.size(), std::size_t(width) * 2 * 3);
        for (int y = 0; y < 2; ++y) {
            expect_colour(*strip, 0, y, {0, 0, 0});
            for (int x = 1; x < width; ++x) expect_colour(*strip, x, y, {0xd0, 0x20, 0x10});
        }
    }
}

INSTANTIATE_TEST_SUITE_P(SharedMemoryAndPlain, ScreenGrab, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "XGetImage" : "XShm"; });

// Two monitors with an offset primary: the backend captures the primary
// only, with its origin and size.
TEST(ScreenGrabMonitors, PrimaryOfTwoMonitors) {
    XDisplay display(2560, 1440);
    ASSERT_TRUE(display.ok());
    ASSERT_TRUE(display.split_monitors(1000));
    ProbeWindow green({.x = 1000, .y = 0, .width = 100, .height = 80, .color = "20c040"});
    ASSERT_TRUE(green.ready());

    x11::ScreenGrabber grabber;
    const auto primary = grabber.primary_monitor();
    EXPECT_EQ(primary.left, 1000);
    EXPECT_EQ(primary.top, 0);
    EXPECT_EQ(primary.width, 1560);
    EXPECT_EQ(primary.height, 1440);

    GrabberCaptureBackend backend;
    EXPECT_EQ(backend.origin(), std::make_pair(1000, 0));
    EXPECT_EQ(backend.width(), 1560);
    EXPECT_EQ(backend.height(), 1440);
    const FramePtr frame = backend.capture_frame();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->width, 1560);
    // The window's top-left corner is the frame's.
    expect_colour(*frame, 0, 0, {0x20, 0xc0, 0x40});
    expect_colour(*frame, 99, 79, {0x20, 0xc0, 0x40});
    expect_colour(*frame, 100, 80, {0, 0, 0});
}

TEST(ScreenGrabMonitors, NoDisplayThrows) {
    EXPECT_THROW(x11::ScreenGrabber(":4093"), std::runtime_error);
}

}  // namespace
}  // namespace zephra::platform
