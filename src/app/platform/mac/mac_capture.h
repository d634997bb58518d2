#pragma once

// Frames of the first display through a ScreenCaptureKit stream. The stream
// pushes 32-bit BGRA sample buffers on a system queue; each is converted to
// the packed RGB frame at once and only the latest is kept. A watcher thread
// keeps the stream's content filter in step with the capture-exclusion set,
// so excluded overlays stay out of this program's own recordings. Only
// windows known when the backend was made can be filtered out.

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "app/platform/mac/mac_api.h"
#include "app/platform/mac/mac_impl.h"
#include "app/platform/platform.h"

namespace zephra::platform::mac {

// A ScreenCaptureKit backend, or the screen grabber (one line printed) when
// the stream cannot be set up. A failure of the grabber itself throws.
std::unique_ptr<CaptureBackend> make_mac_capture_backend(int fps);

// One sample buffer as a frame; null when it carries no image.
FramePtr _sample_buffer_to_frame(mac_api::SampleBufferRef buffer);

class MacScreenCaptureKitBackend final : public CaptureBackend {
public:
    // Sets up and starts the stream; throws std::runtime_error with the
    // reason when it cannot.
    explicit MacScreenCaptureKitBackend(int fps);
    ~MacScreenCaptureKitBackend() override;
    MacScreenCaptureKitBackend(const MacScreenCaptureKitBackend&) = delete;
    MacScreenCaptureKitBackend& operator=(const MacScreenCaptureKitBackend&) = delete;

    int width() const override { return width_; }
    int height() const override { return height_; }
    std::pair<int, int> origin() const override { return {0, 0}; }
    // The latest frame; waits up to 0.1 s while none has arrived yet.
    FramePtr capture_frame() override;
    // Stops the stream and the watcher; a second call does nothing.
    void close() override;

    // Test hooks: how long the watcher sleeps between looks (0.25 s).
    static void set_watch_interval_for_tests(double seconds);

private:
    // What the stream's handler and the watcher share with the backend: a
    // watcher abandoned at close, or a late handler call, still finds it.
    // The stream is given up when the last owner lets go.
    struct Shared {
        std::mutex latest_lock;
        FramePtr latest;
        Event first_frame;
        std::atomic<bool> closed{false};
        mac_api::ScStreamRef stream = 0;
        mac_api::ScDisplay display;
        std::vector<mac_api::ScWindow> windows;
        std::set<long> excluded_at_init;
        Event watcher_done;
        ~Shared();
    };

    static void filter_watcher_loop(const std::shared_ptr<Shared>& shared);

    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
    int fps_ = 1;
    int width_ = 0;
    int height_ = 0;
    bool started_ = false;
    std::thread watcher_;
};

}  // namespace zephra::platform::mac
