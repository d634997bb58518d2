#pragma once

// The fallback implementation, used on every system without a dedicated one
// (Linux/X11 here) and whenever the macOS or Windows one cannot be loaded.
// Window stacking and capture exclusion are no-ops, every permission reads
// "granted", URLs go to the usual desktop openers, frames come from the X11
// screen grabber, and click-through is a real empty input shape on X11.

#include <memory>
#include <string>
#include <vector>

#include "app/platform/granted_impl.h"
#include "app/platform/platform.h"

namespace zephra::platform {

namespace x11 {
class ScreenGrabber;
}

// Frames of the primary monitor through the screen grabber, grabbed on
// demand; the geometry is read once, at construction.
class GrabberCaptureBackend final : public CaptureBackend {
public:
    // Throws when no screen can be opened.
    GrabberCaptureBackend();
    ~GrabberCaptureBackend() override;
    int width() const override { return width_; }
    int height() const override { return height_; }
    std::pair<int, int> origin() const override { return {left_, top_}; }
    // Grabs now; throws when the grab fails or after close().
    FramePtr capture_frame() override;
    void close() override;

private:
    std::unique_ptr<x11::ScreenGrabber> sct_;
    int left_ = 0, top_ = 0, width_ = 0, height_ = 0;
};

class PosixImpl final : public GrantedPlatformImpl {
public:
    const char* name() const override { return "_posix"; }
    bool set_window_capture_excluded(WindowHandle*, bool) override { return false; }
    void harden_overlay_window(WindowHandle*) override {}
    bool set_window_clickthrough(WindowHandle* w, bool on) override;
    bool open_default_browser(const std::string& url) override;
    std::unique_ptr<CaptureBackend> make_capture_backend(int fps) override;
};

namespace posix_detail {

// Full path of `name` on the search path ("" when not found or not
// executable). A name containing "/" is returned as it is when executable.
std::string find_on_path(const std::string& name);

// Starts `argv` (argv[0] a full path) detached from this process: standard
// input from /dev/null, no inherited descriptors beyond 0-2, its own process
// group. Always reaped. When `check_ms` > 0 it waits up to that long for the
// command to end: an exit status other than 0 (or a signal) answers false; a
// command still running then answers true. False when it could not start.
bool spawn_detached(const std::vector<std::string>& argv, int check_ms = 0);

// The generic launcher: the commands of the BROWSER variable (":"-separated,
// "%s" standing for the address, else the address appended), tried in turn.
// The address is always one argument of its own; no shell is involved.
bool launch_from_browser_variable(const std::string& url);

// How long an opener's exit status is awaited.
inline constexpr int kOpenerCheckMs = 2000;

}  // namespace posix_detail

}  // namespace zephra::platform
