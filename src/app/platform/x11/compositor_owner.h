#pragma once

// The compositing manager of an X server: the owner of the selection
// "_NET_WM_CM_S<screen>" of the default screen, as window managers announce it.

namespace zephra::platform::x11 {

// True when that selection has an owner, asked on the application's own X
// connection. False when the application does not run on X11.
bool compositing_manager_running();

}  // namespace zephra::platform::x11
