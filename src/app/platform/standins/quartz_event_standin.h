#pragma once

// The stand-ins' Quartz event: what a created or tapped event carries.

#include "app/platform/mac/mac_api.h"

#include <utility>
#include <vector>

#if !defined(__APPLE__)
namespace zephra::platform::mac_api {

struct QuartzEvent {
    CGKeyCode key = 0;
    bool down = false;
    CGEventType type = 0;
    MacPoint location;
    std::vector<std::pair<std::uint32_t, std::int64_t>> fields;
    CGEventFlags flags = 0;
    long subtype = 0;
    long data1 = 0;
};

// Runs the calling thread's run loop: its taps get their queued events.
void standin_tap_run_loop(double seconds);

}  // namespace zephra::platform::mac_api
#endif
