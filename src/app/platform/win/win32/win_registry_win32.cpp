// The registry and environment side of win_api.h over advapi32, kernel32
// and shell32: string values of the current user and the machine, the
// process environment (expansion and setting, for the PATH rebuild) and the
// application user-model id (looked up at run time). Compiled for Windows
// only; elsewhere the stand-ins serve the layer.
//
// win_api.h names its constants like the system's macros, so it comes
// before <windows.h>; below that point the names are the system's macros
// (same values) and our records are written with their namespace.

#ifdef _WIN32

#include "app/platform/win/win32/win32_headers.h"

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "app/platform/win/win32/win32_layer.h"
#include "app/platform/win/win32/win32_text.h"

namespace zephra::platform::win_api {

using win32::fail_with;
using win32::lookup;
using win32::narrow;
using win32::widen;

namespace {

// One registry value read whole (ERROR_MORE_DATA retried while it grows).
LSTATUS read_value(HKEY key, const std::wstring& name, DWORD* type, std::vector<BYTE>* data) {
    DWORD size = 0;
    LSTATUS s = RegQueryValueExW(key, name.c_str(), nullptr, type, nullptr, &size);
    for (int attempt = 0; attempt < 8 && s == ERROR_SUCCESS; ++attempt) {
        data->assign(size + sizeof(wchar_t), 0);
        DWORD got = size;
        s = RegQueryValueExW(key, name.c_str(), nullptr, type, data->data(), &got);
        if (s == ERROR_MORE_DATA) {
            s = RegQueryValueExW(key, name.c_str(), nullptr, type, nullptr, &size);
            continue;
        }
        if (s == ERROR_SUCCESS) data->resize(got);
        return s;
    }
    return s;
}

bool is_string_type(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ; }

// A string value's text: UTF-16 units up to the first null (values are not
// guaranteed to end with one, nor to stop at it).
std::string string_of(const std::vector<BYTE>& data) {
    const auto* units = reinterpret_cast<const wchar_t*>(data.data());
    std::size_t n = data.size() / sizeof(wchar_t);
    for (std::size_t i = 0; i < n; ++i) {
        if (units[i] == L'\0') {
            n = i;
            break;
        }
    }
    return narrow(units, n);
}

}  // namespace

// ---- Registry ----

RegRead reg_read_hkcu_string(const std::string& subkey, const std::string& value, std::string* out) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, widen(subkey).c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return RegRead::missing;
    DWORD type = 0;
    std::vector<BYTE> data;
    const LSTATUS s = read_value(key, widen(value), &type, &data);
    RegCloseKey(key);
    if (s != ERROR_SUCCESS) return RegRead::missing;
    if (!is_string_type(type)) return RegRead::not_string;
    if (out) *out = string_of(data);
    return RegRead::ok;
}

bool reg_query_value(RegRoot root, const std::string& subkey, const std::string& value, RegValue* out) {
    HKEY key = nullptr;
    const HKEY base = root == RegRoot::local_machine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
    if (RegOpenKeyExW(base, widen(subkey).c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return false;
    DWORD type = 0;
    std::vector<BYTE> data;
    const LSTATUS s = read_value(key, widen(value), &type, &data);
    RegCloseKey(key);
    if (s != ERROR_SUCCESS) return false;
    if (out) {
        out->type = type;
        out->data = is_string_type(type) ? string_of(data) : std::string(data.begin(), data.end());
    }
    return true;
}

std::optional<std::string> expand_environment_strings(const std::string& text) {
    const std::wstring in = widen(text);
    std::wstring out(in.size() + 64, L'\0');
    for (int attempt = 0; attempt < 4; ++attempt) {
        const DWORD n = ExpandEnvironmentStringsW(in.c_str(), out.data(), static_cast<DWORD>(out.size()));
        if (n == 0) return std::nullopt;
        if (n <= out.size()) {
            out.resize(n - 1);  // n counts the terminating null
            return narrow(out);
        }
        out.assign(n, L'\0');
    }
    return std::nullopt;
}

bool set_environment_variable(const std::string& name, const std::string& value) {
    const std::wstring n = widen(name);
    const std::wstring v = widen(value);
    if (!SetEnvironmentVariableW(n.c_str(), v.c_str())) return fail_with(GetLastError());
    // The C runtime keeps a copy of its own (getenv and spawned children of
    // the runtime read it).
    return _wputenv_s(n.c_str(), v.c_str()) == 0;
}

std::int32_t set_current_process_explicit_app_user_model_id(const std::string& id) {
    using Fn = HRESULT(WINAPI*)(PCWSTR);
    static const Fn f = lookup<Fn>(L"shell32.dll", "SetCurrentProcessExplicitAppUserModelID");
    if (!f) throw CallUnavailable("SetCurrentProcessExplicitAppUserModelID cannot be reached");
    return f(widen(id).c_str());
}

}  // namespace zephra::platform::win_api

#endif  // _WIN32
