#include "app/platform/win/win_capture.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "app/platform/bgra_frame.h"

namespace zephra::platform::win {

namespace {

struct Monitor {
    int left = 0, top = 0, width = 0, height = 0;
};

// The grabber's monitor 1: the first physical monitor in the system's order.
Monitor first_monitor() {
    std::vector<win_api::RECT> rects;
    if (!win_api::enum_display_monitors([&](const win_api::RECT& r) {
            rects.push_back(r);
            return true;
        }))
        throw std::runtime_error("the monitors cannot be listed");
    if (rects.empty()) throw std::runtime_error("no monitor 1 to capture");
    const auto& r = rects.front();
    return {r.left, r.top, r.right - r.left, r.bottom - r.top};
}

void release_quietly(win_api::DuplicationDevice* d) {
    try {
        win_api::duplication_release(d);
    } catch (...) {
    }
}

win_api::DuplicationDevice* create_or_null(int index) {
    try {
        return win_api::duplication_create(index);
    } catch (...) {
        return nullptr;
    }
}

}  // namespace

DuplicationCaptureBackend::DuplicationCaptureBackend() {
    win_api::duplication_bind();
    const Monitor m = first_monitor();
    const double mw = std::max(m.width, 1);
    const double mh = std::max(m.height, 1);

    win_api::DuplicationDevice* chosen = nullptr;
    for (int i = 0; i < kDuplicationOutputs && !chosen; ++i) {
        win_api::DuplicationDevice* d = create_or_null(i);
        if (!d) continue;
        int w = 0, h = 0;
        win_api::duplication_size(d, &w, &h);
        if (std::abs(w / mw - 1.0) < kSizeTolerance && std::abs(h / mh - 1.0) < kSizeTolerance)
            chosen = d;
        else
            release_quietly(d);
    }
    if (!chosen) chosen = create_or_null(0);
    if (!chosen) throw std::runtime_error("no usable monitor found for desktop duplication");

    camera_ = chosen;
    win_api::duplication_size(camera_, &width_, &height_);
    const double sx = width_ / mw;
    const double sy = height_ / mh;
    origin_ = {static_cast<int>(std::trunc(m.left * sx)), static_cast<int>(std::trunc(m.top * sy))};
}

DuplicationCaptureBackend::~DuplicationCaptureBackend() {
    if (!closed_) close();
}

FramePtr DuplicationCaptureBackend::capture_frame() {
    if (!camera_) throw std::runtime_error("capture backend is closed");
    win_api::BgraView view;
    if (!win_api::duplication_grab(camera_, &view)) return last_frame_;
    // The mapped image lives only until the next grab: this is its one copy.
    last_frame_ = bgra_to_rgb_frame(view.data, view.width, view.height, view.stride);
    return last_frame_;
}

void DuplicationCaptureBackend::close() {
    // The device is released once and forgotten: releasing it again would
    // hand the library a device it has already freed.
    closed_ = true;
    if (camera_) release_quietly(std::exchange(camera_, nullptr));
}

}  // namespace zephra::platform::win
