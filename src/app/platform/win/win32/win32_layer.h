#pragma once

// Helpers shared by the Win32 files of the system-call layer: the last error
// of this layer's calls (win_api::last_error), window handles, and functions
// looked up at run time so that a system without them answers
// CallUnavailable. Include after <windows.h>; Windows builds only.

#ifdef _WIN32

#include <cstdint>

#include "app/platform/win/win_api.h"

namespace zephra::platform::win32 {

// Records `code` as the error of this thread's last failed call.
void set_last_error(unsigned long code);
// Records `code` and answers false.
bool fail_with(unsigned long code);
std::uint32_t last_error_of_this_thread();

inline HWND hwnd(win_api::Hwnd h) { return reinterpret_cast<HWND>(h); }

// A function of a system library (loaded from the system folder when it is
// not loaded yet); null when the library or the function is missing.
void* find_function(const wchar_t* library, const char* name);
template <typename F>
F lookup(const wchar_t* library, const char* name) {
    return reinterpret_cast<F>(find_function(library, name));
}

}  // namespace zephra::platform::win32

#endif  // _WIN32
