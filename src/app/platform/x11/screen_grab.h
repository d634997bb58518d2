#pragma once

// Screen grabs on X11: the primary monitor (found through XRandR) read as
// packed RGB. XShm when the server offers it to this client, a plain
// XGetImage otherwise. One grabber owns its own display connection and is
// used by one thread at a time.

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/platform/platform.h"

namespace zephra::platform::x11 {

struct MonitorRect {
    int left = 0;
    int top = 0;
    int width = 0;
    int height = 0;
    bool primary = false;
    std::string name;
};

class ScreenGrabber final {
public:
    // Opens the display named by DISPLAY (or `display_name`); throws
    // std::runtime_error when there is none.
    explicit ScreenGrabber(const std::string& display_name = "");
    ~ScreenGrabber();
    ScreenGrabber(const ScreenGrabber&) = delete;
    ScreenGrabber& operator=(const ScreenGrabber&) = delete;

    // The XRandR monitors, in the server's order (the whole screen as one
    // monitor when XRandR reports none).
    std::vector<MonitorRect> monitors() const;
    // The primary monitor, else the first one.
    MonitorRect primary_monitor() const;

    // Grabs the rectangle now (clipped to the screen); throws on failure.
    FramePtr grab(const MonitorRect& area);

    bool uses_shared_memory() const;

    // Tests: never use XShm (the plain path).
    static void force_plain_get_image_for_tests(bool on);

private:
    struct State;
    std::unique_ptr<State> s_;
};

}  // namespace zephra::platform::x11
