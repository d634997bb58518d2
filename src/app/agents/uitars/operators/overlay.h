#pragma once

// A short-lived click marker: a small red square with a white ring centred
// on a point, always on top, gone after `duration_ms`. Fire and forget: the
// window lives on the GUI thread, show_marker returns at once from any
// thread, and a failure never reaches the caller. The window is transparent
// for input (an empty input region on X11), so a click at the marked point
// reaches the window beneath it. On macOS it is a panel that does not make
// this application active when it appears.

#include <QPoint>
#include <QRect>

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

}  // namespace zephra::agents::uitars
