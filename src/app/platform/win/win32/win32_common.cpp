// The pieces every Win32 file of the system-call layer shares: UTF-8 <->
// UTF-16 conversions, error texts, the last error of this layer's calls and
// functions looked up at run time. Compiled for Windows only.

#ifdef _WIN32

#include "app/platform/win/win32/win32_headers.h"

#include <cstdint>
#include <string>

#include "app/platform/win/win32/win32_layer.h"
#include "app/platform/win/win32/win32_text.h"

namespace zephra::platform::win32 {

std::wstring widen(const std::string& utf8) {
    if (utf8.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    if (n <= 0) return {};
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

std::string narrow(const wchar_t* units, std::size_t count) {
    if (!count) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, units, static_cast<int>(count), nullptr, 0, nullptr, nullptr);
    if (n <= 0) return {};
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, units, static_cast<int>(count), out.data(), n, nullptr, nullptr);
    return out;
}

std::string error_text(unsigned long code) {
    std::string out = "error " + std::to_string(code);
    wchar_t* message = nullptr;
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, reinterpret_cast<wchar_t*>(&message), 0, nullptr);
    if (n && message) {
        std::string text = narrow(message, n);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
            text.pop_back();
        if (!text.empty()) out += ": " + text;
    }
    if (message) LocalFree(message);
    return out;
}

namespace {

// The error of the last failed call of this layer on this thread.
thread_local std::uint32_t t_last_error = 0;

}  // namespace

void set_last_error(unsigned long code) { t_last_error = static_cast<std::uint32_t>(code); }

bool fail_with(unsigned long code) {
    set_last_error(code);
    return false;
}

void* find_function(const wchar_t* library, const char* name) {
    HMODULE module = GetModuleHandleW(library);
    if (!module) module = LoadLibraryExW(library, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!module) module = LoadLibraryW(library);
    if (!module) return nullptr;
    return reinterpret_cast<void*>(GetProcAddress(module, name));
}

std::uint32_t last_error_of_this_thread() { return t_last_error; }

}  // namespace zephra::platform::win32

namespace zephra::platform::win_api {

std::uint32_t last_error() { return win32::last_error_of_this_thread(); }

}  // namespace zephra::platform::win_api

#endif  // _WIN32
