// The ScreenCaptureKit backend through the stand-in stream: set-up failures
// and the fallback line, BGRA sample buffers with padded rows, and the
// watcher that keeps the content filter in step with the exclusion set.
#include <gtest/gtest.h>

#include <QWindow>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "app/platform/mac/mac_capture.h"
#include "app/platform/mac/mac_impl.h"
#include "ui/platform_window.h"

namespace zephra::platform::mac {
namespace {

using namespace mac_api;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

ShareableContent two_windows() {
    ShareableContent c;
    c.displays = {{9, 1440, 900}, {10, 1920, 1080}};
    c.windows = {{101, 42}, {102, 43}};
    return c;
}

// The filter updates made so far ("updateContentFilter [42]", ...).
std::vector<std::string> updates(std::vector<std::string> calls) {
    std::vector<std::string> out;
    for (auto& c : calls)
        if (c.rfind("updateContentFilter", 0) == 0) out.push_back(c);
    return out;
}

// Waits (bounded) until `n` filter updates were made; returns them all.
std::vector<std::string> wait_updates(std::size_t n, std::vector<std::string>& seen) {
    for (int i = 0; i < 300 && seen.size() < n; ++i) {
        for (auto& u : updates(standin_native_calls())) seen.push_back(u);
        if (seen.size() < n) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return seen;
}

class MacCaptureTest : public ::testing::Test {
protected:
    void SetUp() override {
        standin_native_reset();
        auto& ex = excluded_windows();
        std::lock_guard l(ex.lock);
        ex.windows.clear();
        ex.changed.clear();
        MacScreenCaptureKitBackend::set_watch_interval_for_tests(0.02);
    }
    void set_excluded(std::set<long> ids) {
        auto& ex = excluded_windows();
        std::lock_guard l(ex.lock);
        ex.windows = std::move(ids);
        ex.changed.set();
    }
};

TEST_F(MacCaptureTest, StreamIsSetUpOnTheFirstDisplayWithTheExcludedWindowsLeftOut) {
    standin_sc_content(two_windows());
    set_excluded({43, 500});
    MacScreenCaptureKitBackend backend(20);
    EXPECT_EQ(backend.width(), 1440);
    EXPECT_EQ(backend.height(), 900);
    EXPECT_EQ(backend.origin(), std::make_pair(0, 0));
    const auto calls = standin_native_calls();
    ASSERT_GE(calls.size(), 5u);
    EXPECT_EQ(calls[0], "getShareableContent");
    EXPECT_EQ(calls[1], "filter 9 [43]");
    EXPECT_EQ(calls[2].substr(calls[2].find(' ', 7)), " 1440x900 1/20 1111970369");
    EXPECT_EQ(calls[3], "addStreamOutput 0");
    EXPECT_EQ(calls[4], "startCapture");
    backend.close();
}

TEST_F(MacCaptureTest, SetUpFailuresNameTheirCause) {
    struct Case {
        const char* expected;
        std::function<void()> script;
    } cases[] = {
        {"no displays from SCShareableContent", [] { standin_sc_content(ShareableContent{}); }},
        {"SCShareableContent error: user declined", [] { standin_sc_content(std::nullopt, "user declined"); }},
        {"SCShareableContent error: None", [] { standin_sc_content(std::nullopt); }},
        {"addStreamOutput failed: no queue",
         [] {
             standin_sc_content(two_windows());
             standin_sc_script("no queue", "");
         }},
        {"SCStream startCapture error: denied",
         [] {
             standin_sc_content(two_windows());
             standin_sc_script("", "denied");
         }},
        {"ScreenCaptureKit unavailable: not on this system",
         [] { standin_missing_framework("ScreenCaptureKit", "not on this system"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        standin_native_reset();
        c.script();
        try {
            MacScreenCaptureKitBackend backend(20);
            ADD_FAILURE() << "made a backend";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.expected);
        }
    }
}

TEST_F(MacCaptureTest, FallbackToTheGrabberPrintsItsLine) {
    ::unsetenv("DISPLAY");
    standin_sc_content(ShareableContent{});
    CaptureStdout();
    // No X display here either: the grabber's own failure reaches the caller.
    EXPECT_THROW(MacImpl{}.make_capture_backend(20), std::runtime_error);
    EXPECT_EQ(GetCapturedStdout(),
              "[_platform/_macos] ScreenCaptureKit unavailable, falling back to the screen grabber: "
              "no displays from SCShareableContent\n");
}

TEST_F(MacCaptureTest, SampleBuffersBecomePackedRgbFramesOfTheVisibleWidth) {
    standin_sc_content(two_windows());
    MacScreenCaptureKitBackend backend(30);
    EXPECT_EQ(backend.capture_frame(), nullptr);  // nothing arrived yet
    // 3 x 2 pixels in rows of 5 pixels (20 bytes): the padding is dropped.
    std::vector<std::uint8_t> bytes(40, 0xAB);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x) {
            auto* p = &bytes[y * 20 + x * 4];
            p[0] = 1 + x;        // B
            p[1] = 10 + y;       // G
            p[2] = 100 + x + y;  // R
            p[3] = 255;
        }
    standin_sc_deliver(3, 2, 20, bytes);
    auto frame = backend.capture_frame();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->width, 3);
    EXPECT_EQ(frame->height, 2);
    ASSERT_EQ(frame->rgb.size(), 18u);
    EXPECT_EQ(frame->pixel(2, 1)[0], 103);
    EXPECT_EQ(frame->pixel(2, 1)[1], 11);
    EXPECT_EQ(frame->pixel(2, 1)[2], 3);
    EXPECT_EQ(standin_cv_locked(), 0);  // unlocked again
    // A buffer without an image, and one whose rows are too short, leave the
    // last good frame.
    standin_sc_deliver(3, 2, 20, bytes, false);
    CaptureStdout();
    standin_sc_deliver(8, 2, 20, bytes);
    EXPECT_NE(GetCapturedStdout().find("[_macos backend] sample buffer convert failed: "), std::string::npos);
    EXPECT_EQ(standin_cv_locked(), 0);
    EXPECT_EQ(backend.capture_frame(), frame);
    backend.close();
    EXPECT_EQ(backend.capture_frame(), frame);  // still the last one after close
}

TEST_F(MacCaptureTest, WatcherFollowsTheExclusionSet) {
    standin_sc_content(two_windows());
    QWindow overlay;
    ui::PlatformWindow overlay_handle{&overlay};
    StandinWindow w;
    w.number = 42;
    standin_add_window(static_cast<std::uintptr_t>(overlay.winId()), w);
    MacImpl impl;
    MacScreenCaptureKitBackend backend(20);
    standin_native_calls();
    std::vector<std::string> seen;

    ASSERT_TRUE(impl.set_window_capture_excluded(&overlay_handle, true));
    EXPECT_EQ(wait_updates(1, seen), std::vector<std::string>{"updateContentFilter [42]"});
    ASSERT_TRUE(impl.set_window_capture_excluded(&overlay_handle, false));
    EXPECT_EQ(wait_updates(2, seen).back(), "updateContentFilter []");

    // A window made after the stream: it joins the set; the stream's filter
    // can only name windows it knew, so one update with the same effect.
    QWindow later;
    ui::PlatformWindow later_handle{&later};
    w.number = 99;
    standin_add_window(static_cast<std::uintptr_t>(later.winId()), w);
    ASSERT_TRUE(impl.set_window_capture_excluded(&later_handle, true));
    EXPECT_EQ(wait_updates(3, seen).back(), "updateContentFilter []");

    // Changes that cancel out before the watcher looks cause no update.
    {
        auto& ex = excluded_windows();
        std::lock_guard l(ex.lock);
        ex.windows.insert(43);
        ex.windows.erase(43);
        ex.changed.set();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(wait_updates(3, seen).size(), 3u);
    backend.close();
}

TEST_F(MacCaptureTest, FailedFilterUpdateIsTriedAgain) {
    standin_sc_content(two_windows());
    standin_sc_update_answers({std::string("stream stopped"), std::string()});
    MacScreenCaptureKitBackend backend(20);
    standin_native_calls();
    CaptureStdout();
    set_excluded({42});
    std::vector<std::string> seen;
    EXPECT_EQ(wait_updates(2, seen),
              (std::vector<std::string>{"updateContentFilter [42]", "updateContentFilter [42]"}));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(wait_updates(2, seen).size(), 2u);  // applied: no third
    backend.close();
    EXPECT_NE(GetCapturedStdout().find("[_macos backend] updateContentFilter error: stream stopped\n"),
              std::string::npos);
}

TEST_F(MacCaptureTest, CloseTwiceStopsOnce) {
    standin_sc_content(two_windows());
    MacScreenCaptureKitBackend backend(20);
    standin_native_calls();
    backend.close();
    backend.close();
    int stops = 0;
    for (const auto& c : standin_native_calls()) stops += c == "stopCapture";
    EXPECT_EQ(stops, 1);
}

}  // namespace
}  // namespace zephra::platform::mac
