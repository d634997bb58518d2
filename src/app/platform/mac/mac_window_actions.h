#pragma once

// The macOS branches of the main window's arrangement actions and of its
// close-button switch. Each action works on the widget's AppKit window when
// there is one and otherwise takes the toolkit path; each may throw, which
// the callers in pane_shutter turn into their "[pane_shutter]" line. GUI
// thread only.

#include "app/platform/window_handle.h"

namespace zephra::platform::mac_window_actions {

bool zoom_window(WindowHandle* w);
bool fill_window(WindowHandle* w);
bool center_window(WindowHandle* w);
bool enter_full_screen(WindowHandle* w);
bool minimize_window(WindowHandle* w);

// Disables and hides (false) or restores (true) the close button; the state
// from before the first disable is kept per window and given back by the
// next enable. Never throws: false with one line on failure.
bool _mac_set_close_button(WindowHandle* w, bool enabled);

// Tests: how many windows have a saved close-button state.
int saved_close_button_count();

}  // namespace zephra::platform::mac_window_actions
