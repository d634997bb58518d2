#pragma once

// The click marker's window on macOS: a panel whose showing does not make
// this application active, so the application in front keeps the keyboard
// focus while the marker flashes over it. GUI thread only.

#include "app/platform/window_handle.h"

namespace zephra::platform::mac_marker_window {

// Call before the window is shown. False when it has no AppKit window or
// that window is not a panel (only a panel can stay inactive); throws when
// AppKit cannot be reached or a call fails.
bool make_non_activating(WindowHandle* w);

}  // namespace zephra::platform::mac_marker_window
