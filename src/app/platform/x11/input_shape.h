#pragma once

// Click-through for top-level windows on X11: an empty input shape lets every
// pointer event fall through to the window below (Qt's transparent-for-mouse
// attribute alone does not change the server's hit-testing).

namespace zephra::platform::x11 {

// Sets (on) or removes (off) the empty input shape of `window` on the
// application's own X connection. False when the application does not run
// on X11 or the server lacks the shape extension.
bool set_input_passthrough(unsigned long window, bool on);

}  // namespace zephra::platform::x11
