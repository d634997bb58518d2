#pragma once

// Whether a compositing manager draws the desktop, so that the transparent
// pixels of a translucent window show what lies below it. Without one an X
// server paints them black.

namespace zephra::platform {

// macOS and Windows always compose. On X11: the compositing manager's
// selection of the default screen ("_NET_WM_CM_S" + screen number) has an
// owner, asked on the application's own X connection each time (a
// compositor may start or stop while the program runs). False without an
// X11 application. GUI thread.
bool compositing_active();

}  // namespace zephra::platform
