#pragma once

// What the main window does to itself: the Window-menu arrangement actions
// (minimise, zoom, fill, centre, full screen) and the close-button switch.
// On macOS they act on the native window when there is one; elsewhere, and
// when there is none, they use the toolkit's window-state calls through the
// window handle. GUI thread only.
// Failures print one "[pane_shutter]" line and answer false; nothing throws.

#include "app/platform/window_handle.h"

namespace zephra::platform::pane_shutter {

bool zoom_window(WindowHandle* w);
bool fill_window(WindowHandle* w);
bool center_window(WindowHandle* w);
bool enter_full_screen(WindowHandle* w);  // a toggle
bool minimize_window(WindowHandle* w);

// Disables and hides (enabled false) or restores the title-bar close button;
// macOS only: false on every other system.
bool set_pane_shutter_button_enabled(WindowHandle* w, bool enabled);

// The toolkit paths, used on systems without native window calls and when
// no native window is found.
namespace toolkit {
bool zoom_window(WindowHandle* w);
bool fill_window(WindowHandle* w);
bool center_window(WindowHandle* w);
bool enter_full_screen(WindowHandle* w);
bool minimize_window(WindowHandle* w);
}  // namespace toolkit

}  // namespace zephra::platform::pane_shutter
