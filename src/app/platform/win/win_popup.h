#pragma once

// The explanation popup on Windows: it must take the keyboard at once while
// another program is in front, and it paints its own rounded corners, so the
// system's shadow and corner rounding stay off. Failures are printed and
// never raised.

#include "app/platform/win/win_api.h"
#include "app/platform/window_handle.h"

namespace zephra::platform::win {

inline constexpr std::uint32_t _DWMWA_NCRENDERING_POLICY = 2;
inline constexpr std::int32_t _DWMNCRP_DISABLED = 1;

// Brings `w` (a window of the calling GUI thread) to the foreground. Nothing
// when it has the foreground already. While the foreground window belongs to
// another thread, that thread's input is attached to the calling thread, so
// the system lets the window come forward; it is detached again afterwards,
// also when bringing it forward failed.
void force_foreground(WindowHandle* w);

// No system-drawn shadow and no corner rounding around `w`.
void disable_native_shadow(WindowHandle* w);

}  // namespace zephra::platform::win
