#pragma once

// The headers every Win32 file of the system-call layer starts with: our
// win_api.h first (it names its constants like the system's macros, with the
// same values), then <windows.h> without its rarely used parts and without
// the min and max macros. Windows builds only.

#ifdef _WIN32

#include "app/platform/win/win_api.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#endif  // _WIN32
