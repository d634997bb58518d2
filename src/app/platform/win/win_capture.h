#pragma once

// Frames of the primary monitor through desktop duplication. The monitor is
// the screen grabber's first physical monitor; the duplication output is the
// first of outputs 0 to 7 whose size matches it within 10 % (output 0 when
// none does). Frames are grabbed on demand: no thread, no timer.

#include <utility>

#include "app/platform/platform.h"
#include "app/platform/win/win_api.h"

namespace zephra::platform::win {

// Outputs tried, and how far the size ratio may be from 1 (strictly).
inline constexpr int kDuplicationOutputs = 8;
inline constexpr double kSizeTolerance = 0.1;

class DuplicationCaptureBackend final : public CaptureBackend {
public:
    // Throws when the capture library or the monitor list cannot be had, or
    // when no output can be duplicated at all.
    DuplicationCaptureBackend();
    ~DuplicationCaptureBackend() override;
    DuplicationCaptureBackend(const DuplicationCaptureBackend&) = delete;
    DuplicationCaptureBackend& operator=(const DuplicationCaptureBackend&) = delete;

    int width() const override { return width_; }
    int height() const override { return height_; }
    // The monitor's top-left corner in the device's pixels (display scaling
    // can make the grabber and the device measure differently).
    std::pair<int, int> origin() const override { return origin_; }
    // One grab: the new frame, else the previous one (null before the first).
    // Throws when the grab fails.
    FramePtr capture_frame() override;
    // Releases the device; errors ignored, a second call harmless.
    void close() override;

private:
    win_api::DuplicationDevice* camera_ = nullptr;
    int width_ = 0;
    int height_ = 0;
    std::pair<int, int> origin_{0, 0};
    FramePtr last_frame_;
    bool closed_ = false;
};

}  // namespace zephra::platform::win
