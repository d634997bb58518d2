#pragma once

// The screen grabber's display list: entry 0 is the bounding box of all
// displays, entries from 1 are the physical displays with the primary one
// first. Positions are global desktop coordinates, the space the global
// pointer listener reports in.

#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace zephra::screen_record {

struct MonitorGeometry {
    int left = 0;
    int top = 0;
    int width = 0;
    int height = 0;
    bool operator==(const MonitorGeometry&) const = default;
};

// Opens a display connection for the call; throws std::runtime_error when
// the display cannot be opened.
std::vector<MonitorGeometry> grabber_display_list();

// Entry 1 of the list; std::out_of_range when it holds no physical display.
MonitorGeometry primary_monitor();

// The pointer's position in desktop coordinates; none without a display.
std::optional<std::pair<double, double>> query_pointer_position();

// Tests replace the list's source; an empty function restores the real one.
void set_display_list_source_for_tests(std::function<std::vector<MonitorGeometry>()> source);

}  // namespace zephra::screen_record
