// Started by the installer hand-over test: writes the command line it was
// given, then each argument as the C runtime split it (one per line), to the
// file named by ZEPHRA_ARGS_LOG. The file appears whole (written aside, then
// renamed) so that a waiting reader never sees half of it.

#include <windows.h>

#include <string>

namespace {

std::string utf8(const wchar_t* s) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, s, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1) return {};
    std::string out(static_cast<std::size_t>(n - 1), '\0');
    WideCharToMultiByte(CP_UTF8, 0, s, -1, out.data(), n, nullptr, nullptr);
    return out;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    wchar_t target[MAX_PATH];
    const DWORD n = GetEnvironmentVariableW(L"ZEPHRA_ARGS_LOG", target, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return 2;
    std::string text = utf8(GetCommandLineW()) + "\n";
    for (int i = 1; i < argc; ++i) text += utf8(argv[i]) + "\n";
    wchar_t cwd[MAX_PATH];
    const DWORD c = GetCurrentDirectoryW(MAX_PATH, cwd);
    text += "cwd=" + (c && c < MAX_PATH ? utf8(cwd) : std::string()) + "\n";

    const std::wstring aside = std::wstring(target) + L".part";
    HANDLE f = CreateFileW(aside.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) return 3;
    DWORD written = 0;
    const BOOL ok = WriteFile(f, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    CloseHandle(f);
    if (!ok || written != text.size()) return 4;
    return MoveFileExW(aside.c_str(), target, MOVEFILE_REPLACE_EXISTING) ? 0 : 5;
}
