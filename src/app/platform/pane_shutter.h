#pragma once

// What the main window does to itself: the Window-menu arrangement actions
// (minimise, zoom, fill, centre, full screen) and the close-button switch.
// On macOS they act on the native window when there is one; elsewhere, and
// when there is none, they use Qt's window-state calls. GUI thread only.
// Failures print one "[pane_shutter]" line and answer false; nothing throws.

class QWindow;

namespace zephra::platform::pane_shutter {

bool zoom_window(QWindow* w);
bool fill_window(QWindow* w);
bool center_window(QWindow* w);
bool enter_full_screen(QWindow* w);  // a toggle
bool minimize_window(QWindow* w);

// Disables and hides (enabled false) or restores the title-bar close button;
// macOS only: false on every other system.
bool set_pane_shutter_button_enabled(QWindow* w, bool enabled);

// The toolkit paths, used on systems without native window calls and when
// no native window is found.
namespace toolkit {
bool zoom_window(QWindow* w);
bool fill_window(QWindow* w);
bool center_window(QWindow* w);
bool enter_full_screen(QWindow* w);
bool minimize_window(QWindow* w);
}  // namespace toolkit

}  // namespace zephra::platform::pane_shutter
