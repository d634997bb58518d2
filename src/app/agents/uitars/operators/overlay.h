#pragma once

// A short-lived click marker: a small red square with a white ring centred
// on a point, always on top, gone after `duration_ms`. Fire and forget: the
// window lives on the GUI thread, show_marker returns at once from any
// thread, and a failure never reaches the caller. The window is transparent
// for input (an empty input region on X11), so a click at the marked point
// reaches the window beneath it. On macOS it is a panel that does not make
// this application active when it appears.
//
// The window itself is drawn by the widgets library (ui/overlays/
// click_marker.h), which installs it here at start-up; this module decides
// where and for how long. Until a window is installed no marker is shown.

#include <QPoint>
#include <QRect>

#include <functional>

namespace zephra::agents::uitars {

// The marker's square for a point in pointer coordinates.
QRect marker_geometry(int x, int y, int size = 24);

// A pointer point in Qt's device-independent pixels: pointer coordinates
// are device pixels on X11 and Windows (divided by the ratio, rounded to
// the nearest, halves to even) and points already on macOS.
QPoint marker_window_point(int x, int y, double device_pixel_ratio);

void show_marker(int x, int y, int duration_ms = 500, int size = 24);

// Markers currently on screen (for tests).
int markers_showing();

// The marker window: `show` opens one on the GUI thread at `geometry`
// (device-independent pixels) for `duration_ms`, `showing` counts those
// open. Installed once at start-up, before any run.
struct MarkerWindows {
    std::function<void(const QRect& geometry, int duration_ms, int size)> show;
    std::function<int()> showing;
};
void set_marker_windows(MarkerWindows windows);

}  // namespace zephra::agents::uitars
