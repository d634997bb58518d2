#pragma once

// UTF-8 <-> UTF-16 conversions and error texts for the Win32 side of the
// system-call layer. Include after <windows.h>; Windows builds only.

#ifdef _WIN32

#include <string>

namespace zephra::platform::win32 {

// Invalid sequences become U+FFFD both ways.
std::wstring widen(const std::string& utf8);
std::string narrow(const wchar_t* units, std::size_t count);
inline std::string narrow(const std::wstring& s) { return narrow(s.data(), s.size()); }

// "error <code>: <the system's message>" (the message left out when the
// system has none).
std::string error_text(unsigned long code);

}  // namespace zephra::platform::win32

#endif  // _WIN32
