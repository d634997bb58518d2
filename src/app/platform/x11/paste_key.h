#pragma once

// The paste chord and the clipboard-fetch watch on X11.

#include <cstdint>
#include <functional>

namespace zephra::platform::x11 {

// Presses Ctrl+V through XTest on a connection of its own, `gap_ms` between
// key events. Throws std::runtime_error when there is no display or no XTest.
void press_ctrl_v(int gap_ms = 50);

// Counts the requests other clients make for the text of the CLIPBOARD
// selection this application owns. Installs itself on the GUI thread at the
// first call; 0 and no watch when the application does not run on X11.
// Answers -1 when no watch can be installed.
long clipboard_fetch_count();

// The window whose property changes bring the time up to date (below): one
// the toolkit knows as its own, since the toolkit takes the server time only
// from its own windows' events. The window layer installs the maker at
// start-up; it is called once, on the GUI thread, at the first refresh, and
// answers the native window id (0: none). Without it the refresh answers
// false.
void set_time_stamp_window(std::function<std::uintptr_t()> make);

// GUI thread only. Brings the application's idea of the X server time up to
// date (a property change on a window of its own, waited for), so that its
// next claim of the clipboard is not ignored as older than another client's
// and paste requests are not refused as older than the claim. False when the
// application does not run on X11, no time stamp window is installed or the
// change did not come back in time.
bool refresh_server_time();

}  // namespace zephra::platform::x11
