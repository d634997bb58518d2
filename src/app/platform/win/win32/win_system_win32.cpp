// The credential, clipboard and process side of win_api.h over advapi32,
// user32, kernel32 and shell32: generic credentials of the Credential
// Manager, CF_UNICODETEXT on the clipboard, a detached process with its
// arguments quoted for the C runtime's parser (the installer hand-over),
// the shell's open verb and the command interpreter. Compiled for Windows
// only; elsewhere the stand-ins serve the layer.
//
// win_api.h names its constants like the system's macros, so it comes
// before <windows.h>; below that point the names are the system's macros
// (same values) and our records are written with their namespace.

#ifdef _WIN32

#include "app/platform/win/win32/win32_headers.h"
#include <shellapi.h>
#include <wincred.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "app/platform/win/win32/win32_layer.h"
#include "app/platform/win/win32/win32_text.h"

namespace zephra::platform::win_api {

using win32::error_text;
using win32::fail_with;
using win32::narrow;
using win32::set_last_error;
using win32::widen;

namespace {

// One argument as the C runtime's parser reads it back: quoted when it is
// empty or holds white space or a quote; backslashes doubled only before a
// quote; a quote inside escaped with a backslash.
void append_argument(std::wstring* line, const std::wstring& arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        *line += arg;
        return;
    }
    *line += L'"';
    std::size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') {
            line->append(backslashes * 2 + 1, L'\\');
        } else {
            line->append(backslashes, L'\\');
        }
        backslashes = 0;
        *line += c;
    }
    line->append(backslashes * 2, L'\\');
    *line += L'"';
}

}  // namespace

// ---- Credential Manager ----

bool cred_write_generic(const std::string& target, const std::string& user, const std::string& blob) {
    if (blob.size() > kMaxCredentialBlobSize) return fail_with(ERROR_INVALID_PARAMETER);
    std::wstring target_w = widen(target);
    std::wstring user_w = widen(user);
    CREDENTIALW cred{};
    cred.Type = CRED_TYPE_GENERIC;
    cred.TargetName = target_w.data();
    cred.UserName = user_w.data();
    cred.CredentialBlobSize = static_cast<DWORD>(blob.size());
    cred.CredentialBlob = reinterpret_cast<LPBYTE>(const_cast<char*>(blob.data()));
    cred.Persist = CRED_PERSIST_LOCAL_MACHINE;
    if (!CredWriteW(&cred, 0)) return fail_with(GetLastError());
    return true;
}

bool cred_read_generic(const std::string& target, std::string* blob) {
    PCREDENTIALW cred = nullptr;
    if (!CredReadW(widen(target).c_str(), CRED_TYPE_GENERIC, 0, &cred)) return fail_with(GetLastError());
    if (blob) blob->assign(reinterpret_cast<const char*>(cred->CredentialBlob), cred->CredentialBlobSize);
    CredFree(cred);
    return true;
}

bool cred_delete_generic(const std::string& target) {
    if (!CredDeleteW(widen(target).c_str(), CRED_TYPE_GENERIC, 0)) return fail_with(GetLastError());
    return true;
}

// ---- Processes ----

namespace {

// Starts a process without waiting for it or keeping its handles; on failure
// records the system's code and its text. The command line must be writable.
bool start_process(const wchar_t* application, std::wstring& line, DWORD flags, const wchar_t* dir,
                   std::string* error) {
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(application, line.data(), nullptr, nullptr, FALSE, flags, nullptr, dir, &si, &pi)) {
        const DWORD code = GetLastError();
        set_last_error(code);
        if (error) *error = error_text(code);
        return false;
    }
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return true;
}

}  // namespace

bool create_detached_process(const std::string& program, const std::vector<std::string>& args,
                             std::uint32_t creation_flags, const std::string& working_dir, std::string* error) {
    std::wstring line;
    append_argument(&line, widen(program));
    for (const std::string& a : args) {
        line += L' ';
        append_argument(&line, widen(a));
    }
    const std::wstring dir = widen(working_dir);
    // The program is searched by the system's rules for a command line
    // without an application name.
    return start_process(nullptr, line, creation_flags, dir.empty() ? nullptr : dir.c_str(), error);
}

// ---- Shell and processes ----

bool shell_open(const std::string& target, std::string* error) {
    const HINSTANCE r = ShellExecuteW(nullptr, nullptr, widen(target).c_str(), nullptr, nullptr, SW_SHOWNORMAL);
    const auto code = reinterpret_cast<INT_PTR>(r);
    if (code > 32) return true;
    // Values up to 32 are the shell's error codes (the system's codes for
    // the common ones).
    if (error) *error = error_text(static_cast<unsigned long>(code));
    return false;
}

bool start_command_interpreter(const std::string& arguments, std::string* error) {
    std::wstring comspec(MAX_PATH, L'\0');
    DWORD n = GetEnvironmentVariableW(L"ComSpec", comspec.data(), static_cast<DWORD>(comspec.size()));
    if (n >= comspec.size()) {
        comspec.resize(n);
        n = GetEnvironmentVariableW(L"ComSpec", comspec.data(), static_cast<DWORD>(comspec.size()));
    }
    comspec.resize(n < comspec.size() ? n : 0);
    if (comspec.empty()) {
        wchar_t system_dir[MAX_PATH];
        const UINT len = GetSystemDirectoryW(system_dir, MAX_PATH);
        comspec = (len && len < MAX_PATH ? std::wstring(system_dir, len) : std::wstring(L"C:\\Windows\\System32")) +
                  L"\\cmd.exe";
    }
    std::wstring line = L"\"" + comspec + L"\" " + widen(arguments);
    return start_process(comspec.c_str(), line, CREATE_NO_WINDOW, nullptr, error);
}

// ---- Clipboard ----

bool clipboard_set_text(const std::string& utf8) {
    const std::wstring text = widen(utf8);
    const std::size_t bytes = (text.size() + 1) * sizeof(wchar_t);
    HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, bytes);
    if (!memory) return fail_with(GetLastError());
    void* p = GlobalLock(memory);
    if (!p) {
        GlobalFree(memory);
        return fail_with(GetLastError());
    }
    std::memcpy(p, text.c_str(), bytes);
    GlobalUnlock(memory);
    if (!OpenClipboard(nullptr)) {
        GlobalFree(memory);
        return fail_with(GetLastError());
    }
    bool ok = EmptyClipboard() != 0;
    // Once set, the memory belongs to the system.
    if (ok && SetClipboardData(CF_UNICODETEXT, memory)) {
        memory = nullptr;
    } else {
        ok = false;
        set_last_error(GetLastError());
    }
    CloseClipboard();
    if (memory) GlobalFree(memory);
    return ok;
}

std::optional<std::string> clipboard_get_text(bool* unreadable) {
    if (unreadable) *unreadable = false;
    // Asking whether text is there needs no open clipboard.
    if (!IsClipboardFormatAvailable(CF_UNICODETEXT)) return std::nullopt;
    if (!OpenClipboard(nullptr)) {
        set_last_error(GetLastError());
        if (unreadable) *unreadable = true;
        return std::nullopt;
    }
    std::optional<std::string> out;
    if (HANDLE h = GetClipboardData(CF_UNICODETEXT)) {
        if (const auto* p = static_cast<const wchar_t*>(GlobalLock(h))) {
            const std::size_t limit = GlobalSize(h) / sizeof(wchar_t);
            std::size_t n = 0;
            while (n < limit && p[n] != L'\0') ++n;
            out = narrow(p, n);
            GlobalUnlock(h);
        }
    }
    if (!out) {
        set_last_error(GetLastError());
        if (unreadable) *unreadable = true;
    }
    CloseClipboard();
    return out;
}

bool clipboard_empty() {
    if (!OpenClipboard(nullptr)) return fail_with(GetLastError());
    const bool ok = EmptyClipboard() != 0;
    CloseClipboard();
    return ok;
}

}  // namespace zephra::platform::win_api

#endif  // _WIN32
