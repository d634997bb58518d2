// Frame capture on a real X server through the platform's capture backend:
// JPEG frames with the pointer drawn where XTest put it, stored sizes within
// the pixel budget, numbers without gaps.
#include "app/screen_record/capture/frame_digest.h"
#include "app/screen_record/capture/input_listener.h"
#include "app/platform/platform.h"

#include <gtest/gtest.h>

#include <QImage>

#include <chrono>
#include <thread>

#include "support/probe_window.h"
#include "support/x_display.h"

// Xlib last: it defines Status and other names as macros.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

using namespace zephra;
using namespace zephra::screen_record;
using test::ProbeWindow;
using test::XDisplay;

namespace {

void pause_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

void move_pointer(int x, int y) {
    Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
    XSync(d, False);
    XCloseDisplay(d);
}

// Waits (bounded) until `n` frames are stored.
bool wait_frames(const FrameDigest& d, long n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (d.get_current_frame_number() < n) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        pause_ms(20);
    }
    return true;
}

QImage decode(const FrameTuple& f) { return QImage::fromData(f.jpeg->data(), int(f.jpeg->size()), "JPG"); }

class FrameCaptureX11 : public ::testing::Test {
protected:
    void SetUp() override {
        reset_frame_digest_hooks();
        reset_input_listener_hooks();
        platform::set_impl_for_tests(nullptr);
    }
};

void expect_gapless_jpegs(const std::vector<FrameTuple>& frames, QSize size) {
    for (std::size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].number, long(i));
        ASSERT_GE(frames[i].jpeg->size(), 4u);
        EXPECT_EQ((*frames[i].jpeg)[0], 0xFF);  // SOI marker
        EXPECT_EQ((*frames[i].jpeg)[1], 0xD8);
        EXPECT_EQ(decode(frames[i]).size(), size) << "frame " << i;
        if (i > 0) {
            EXPECT_GE(frames[i].time, frames[i - 1].time);
        }
    }
}

// Inside the arrow (a few pixels right of its left edge, above the tail) the
// fill is white; beside it the dark window shows.
void expect_arrow_at(const QImage& img, double tip_x, double tip_y, double scale) {
    const QPoint inside(int((tip_x + 4) * scale), int((tip_y + 16) * scale));
    const QPoint beside(int((tip_x - 12) * scale), int((tip_y + 16) * scale));
    EXPECT_GT(qGray(img.pixel(inside)), 0xC0) << "inside the arrow at " << inside.x() << "," << inside.y();
    EXPECT_LT(qGray(img.pixel(beside)), 0x50) << "beside the arrow at " << beside.x() << "," << beside.y();
}

}  // namespace

TEST_F(FrameCaptureX11, FullHdScreenIsStoredWholeWithThePointer) {
    XDisplay display(1920, 1080);
    ASSERT_TRUE(display.ok());
    ProbeWindow dark({.x = 0, .y = 0, .width = 1920, .height = 1080, .color = "202020"});
    ASSERT_TRUE(dark.ready());
    move_pointer(600, 400);

    FrameDigest digest(10, 85);
    digest.start_recording();
    ASSERT_TRUE(wait_frames(digest, 3));
    // The listener follows the pointer.
    move_pointer(1200, 700);
    const long seen = digest.get_current_frame_number();
    ASSERT_TRUE(wait_frames(digest, seen + 3));
    const auto frames = digest.stop_recording();
    ASSERT_GE(frames.size(), 6u);
    expect_gapless_jpegs(frames, QSize(1920, 1080));

    EXPECT_EQ(frames.front().pointer, std::make_pair(600.0 / 1920, 400.0 / 1080));
    EXPECT_EQ(frames.back().pointer, std::make_pair(1200.0 / 1920, 700.0 / 1080));
    expect_arrow_at(decode(frames.front()), 600, 400, 1.0);
    expect_arrow_at(decode(frames.back()), 1200, 700, 1.0);
}

TEST_F(FrameCaptureX11, LargeScreenIsScaledToThePixelBudget) {
    XDisplay display(2560, 1440);
    ASSERT_TRUE(display.ok());
    ProbeWindow dark({.x = 0, .y = 0, .width = 2560, .height = 1440, .color = "202020"});
    ASSERT_TRUE(dark.ready());
    move_pointer(1280, 720);

    FrameDigest digest(5, 85);
    digest.start_recording();
    ASSERT_TRUE(wait_frames(digest, 2));
    const auto frames = digest.stop_recording();
    ASSERT_GE(frames.size(), 2u);
    expect_gapless_jpegs(frames, QSize(2000, 1125));
    // Fractions of the captured image, unchanged by the resize.
    EXPECT_EQ(frames.front().pointer, std::make_pair(0.5, 0.5));
    expect_arrow_at(decode(frames.front()), 1280, 720, 2000.0 / 2560);
}

TEST_F(FrameCaptureX11, OffsetPrimaryMonitorIsCapturedAlone) {
    XDisplay display(2600, 1000);
    ASSERT_TRUE(display.ok());
    ASSERT_TRUE(display.split_monitors(1000));  // primary: 1600x1000 at (1000, 0)
    ProbeWindow dark({.x = 0, .y = 0, .width = 2600, .height = 1000, .color = "202020"});
    ASSERT_TRUE(dark.ready());
    move_pointer(1100, 300);

    FrameDigest digest(10, 85);
    digest.start_recording();
    ASSERT_TRUE(wait_frames(digest, 2));
    // On the left monitor: outside the captured image, nothing drawn.
    move_pointer(500, 300);
    const long seen = digest.get_current_frame_number();
    ASSERT_TRUE(wait_frames(digest, seen + 3));
    const auto frames = digest.stop_recording();
    expect_gapless_jpegs(frames, QSize(1600, 1000));

    EXPECT_EQ(frames.front().pointer, std::make_pair(100.0 / 1600, 0.3));
    expect_arrow_at(decode(frames.front()), 100, 300, 1.0);
    EXPECT_EQ(frames.back().pointer, std::make_pair(-500.0 / 1600, 0.3));
    const QImage last = decode(frames.back());
    for (int x = 0; x < 40; x += 4) EXPECT_LT(qGray(last.pixel(x, 316)), 0x50) << x;
}
