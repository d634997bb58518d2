#pragma once

// Which operating system this build is for, as constants: the only place
// outside the platform implementations that looks at the compiler's
// operating-system macros. Code elsewhere branches with `if constexpr`.

namespace zephra::platform {

enum class OsFamily { linux_like, macos, windows };

#if defined(_WIN32)
inline constexpr OsFamily kOsFamily = OsFamily::windows;
#elif defined(__APPLE__)
inline constexpr OsFamily kOsFamily = OsFamily::macos;
#else
inline constexpr OsFamily kOsFamily = OsFamily::linux_like;
#endif

inline constexpr bool kIsWindows = kOsFamily == OsFamily::windows;
inline constexpr bool kIsMacOs = kOsFamily == OsFamily::macos;

}  // namespace zephra::platform
