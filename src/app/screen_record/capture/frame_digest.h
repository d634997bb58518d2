#pragma once

// Frame capture of the primary display for a recording: a capture thread
// grabs at the target rate, draws the pointer in, scales very large images
// down and keeps every frame as JPEG bytes in memory.

#include "app/screen_record/capture/image_ops.h"
#include "app/screen_record/capture/screen_grabber.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace zephra::screen_record {

using JpegBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

// One captured frame: number, JPEG file, time, pointer as fractions of the
// captured image (not clamped).
struct FrameTuple {
    long number = 0;
    JpegBytes jpeg;
    double time = 0.0;
    std::pair<double, double> pointer{0.0, 0.0};
};

// One packed RGB image as a capture source hands it out; `keep` holds the
// pixels alive.
struct FrameView {
    std::shared_ptr<const void> keep;
    const std::uint8_t* rgb = nullptr;
    int width = 0;
    int height = 0;
    explicit operator bool() const { return rgb != nullptr; }
};

// A screen capture source for the primary display (the platform's capture
// backend). Made, polled and closed on the capture thread.
class FrameSource {
public:
    virtual ~FrameSource() = default;
    virtual int width() const = 0;
    virtual int height() const = 0;
    virtual std::pair<int, int> origin() const = 0;
    // The latest image, or an empty view while none is available yet.
    virtual FrameView capture_frame() = 0;
    virtual void close() = 0;
};

// Tests replace members and call reset_frame_digest_hooks() afterwards.
struct FrameDigestHooks {
    std::function<std::unique_ptr<FrameSource>(int fps)> make_source;
    // The pointer's current position in desktop coordinates.
    std::function<std::optional<std::pair<double, double>>()> pointer_position;
};
FrameDigestHooks& frame_digest_hooks();
void reset_frame_digest_hooks();

// Tests: waits until every capture thread started so far has ended (a
// recording's stop waits for its thread only a bounded time); false when
// some thread still runs after `limit`.
bool wait_for_capture_threads_for_tests(std::chrono::milliseconds limit);

class FrameDigest {
public:
    static constexpr long max_pixels = 2'250'000;

    explicit FrameDigest(int fps = 20, int compression_quality = 85);
    ~FrameDigest();
    FrameDigest(const FrameDigest&) = delete;
    FrameDigest& operator=(const FrameDigest&) = delete;

    void start_recording(std::optional<double> start_time = std::nullopt);
    // Frames with times relative to the start, rounded to 3 decimals.
    std::vector<FrameTuple> stop_recording();
    long get_current_frame_number() const;
    bool is_running() const;

    int fps() const { return fps_; }
    double frame_interval() const { return frame_interval_; }
    int compression_quality() const { return compression_quality_; }

    // The size a capture of w x h is stored at: unchanged up to max_pixels,
    // else scaled by sqrt(max_pixels / (w * h)), each side truncated.
    static std::pair<int, int> stored_size(int w, int h);
    static void _draw_cursor(RgbBuffer& img, int x, int y) { draw_cursor(img, x, y); }
    static MonitorGeometry get_primary_monitor();
    static std::vector<MonitorGeometry> get_monitor_positions();

    struct Run;

private:
    const int fps_;
    const double frame_interval_;
    const int compression_quality_;
    mutable std::mutex mutex_;
    std::shared_ptr<Run> run_;  // the current or last recording
};

}  // namespace zephra::screen_record
