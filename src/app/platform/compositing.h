#pragma once

// Whether a compositing manager draws the desktop, so that the transparent
// pixels of a translucent window show what lies below it. Without one an X
// server paints them black.

namespace zephra::platform {

// macOS and Windows always compose, and so does every Qt platform but X11
// (a Wayland session composes each window). On X11 (Qt's "xcb" platform):
// the compositing manager's selection of the default screen ("_NET_WM_CM_S"
// + screen number) has an owner, asked on the application's own X
// connection each time (a compositor may start or stop while the program
// runs). False without a GUI application. GUI thread.
bool compositing_active();

}  // namespace zephra::platform
