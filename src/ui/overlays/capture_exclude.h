#pragma once

// Whether the program's floating windows (the checklist overlay, the
// desktop-control strip, the recording bar) are hidden from screen capture:
// hidden by default, visible to capture in streamer mode. The windows are
// remembered weakly; the platform call does the work.

#include <functional>

class QWidget;

namespace zephra::ui::capture_exclude {

// Registers the widget and sets its exclusion from the current setting.
// Called on every show of a floating window.
void apply(QWidget* widget);
// Sets the exclusion again on every living registered widget; the number of
// calls that reported success.
int reapply_all();
// Living registered widgets (tests).
int registered_count();

// Tests: the call (widget, excluded) -> success made instead of the
// platform's `set_window_capture_excluded` (empty: the platform's again).
void set_platform_call(std::function<bool(QWidget*, bool)> call);

}  // namespace zephra::ui::capture_exclude
