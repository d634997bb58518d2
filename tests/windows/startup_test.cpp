// Start-up steps over the real registry and environment: PATH rebuilt from
// the machine's then the user's "Path", the application id, the foreground
// permission; and the one string value the installer hand-over reads.
#include <gtest/gtest.h>

#include <cstdlib>



#include "app/platform/win/win_api.h"
#include "app/platform/win/win_startup.h"
#include "win_fixtures.h"

#include <objbase.h>

namespace zephra::platform::win {
namespace {

using wintest::utf8;
using wintest::wide;

bool running_under_wine() {
    return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

// A registry value set for one test and put back as it was afterwards.
class ScopedValue {
public:
    ScopedValue(HKEY root, const std::wstring& subkey, const std::wstring& name) : name_(name) {
        if (RegCreateKeyExW(root, subkey.c_str(), 0, nullptr, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr, &key_,
                            nullptr) != ERROR_SUCCESS)
            key_ = nullptr;
        DWORD size = 0;
        if (key_ && RegQueryValueExW(key_, name.c_str(), nullptr, &type_, nullptr, &size) == ERROR_SUCCESS) {
            saved_.resize(size);
            had_ = RegQueryValueExW(key_, name.c_str(), nullptr, &type_, saved_.data(), &size) == ERROR_SUCCESS;
        }
    }
    ~ScopedValue() {
        if (!key_) return;
        if (had_)
            RegSetValueExW(key_, name_.c_str(), 0, type_, saved_.data(), static_cast<DWORD>(saved_.size()));
        else
            RegDeleteValueW(key_, name_.c_str());
        RegCloseKey(key_);
    }
    bool ok() const { return key_ != nullptr; }
    // nullopt removes the value.
    void set(DWORD type, const std::optional<std::wstring>& text) {
        if (!text) {
            RegDeleteValueW(key_, name_.c_str());
            return;
        }
        RegSetValueExW(key_, name_.c_str(), 0, type, reinterpret_cast<const BYTE*>(text->c_str()),
                       static_cast<DWORD>((text->size() + 1) * sizeof(wchar_t)));
    }

private:
    HKEY key_ = nullptr;
    std::wstring name_;
    DWORD type_ = 0;
    bool had_ = false;
    std::vector<BYTE> saved_;
};

std::string process_path() {
    wchar_t buffer[32768];
    const DWORD n = GetEnvironmentVariableW(L"PATH", buffer, 32768);
    return utf8(std::wstring(buffer, n < 32768 ? n : 0));
}

TEST(StartupPath, MachinesThenUsersPathWithOnlyExpandableValuesExpanded) {
    if (!running_under_wine())
        GTEST_SKIP() << "the machine's Path is changed only inside a private Wine prefix";
    ScopedValue machine(HKEY_LOCAL_MACHINE, wide(kMachineEnvironmentKey), L"Path");
    ScopedValue user(HKEY_CURRENT_USER, wide(kUserEnvironmentKey), L"Path");
    ASSERT_TRUE(machine.ok() && user.ok());
    ASSERT_TRUE(SetEnvironmentVariableW(L"ZEPHRA_T_DIR", L"C:\\t\xE9st"));
    const std::wstring saved_path = wide(process_path());

    struct Case {
        DWORD machine_type;
        std::optional<std::wstring> machine;
        DWORD user_type;
        std::optional<std::wstring> user;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {REG_EXPAND_SZ, L"%ZEPHRA_T_DIR%\\bin;C:\\m2", REG_SZ, L"%ZEPHRA_T_DIR%\\u;C:\\u2",
         "C:\\t\xC3\xA9st\\bin;C:\\m2;%ZEPHRA_T_DIR%\\u;C:\\u2"},
        {REG_SZ, L"%ZEPHRA_T_DIR%\\m", REG_EXPAND_SZ, L"%ZEPHRA_T_DIR%\\u;%ZEPHRA_UNDEFINED%\\x",
         "%ZEPHRA_T_DIR%\\m;C:\\t\xC3\xA9st\\u;%ZEPHRA_UNDEFINED%\\x"},
        {REG_EXPAND_SZ, L"C:\\only-machine", REG_SZ, std::nullopt, "C:\\only-machine"},
        {REG_SZ, std::nullopt, REG_SZ, L"C:\\only-user", "C:\\only-user"},
        {REG_SZ, L"", REG_SZ, L"C:\\after-empty", "C:\\after-empty"},
        {REG_SZ, std::nullopt, REG_SZ, std::nullopt, ""},
    };
    for (const Case& c : cases) {
        machine.set(c.machine_type, c.machine);
        user.set(c.user_type, c.user);
        EXPECT_EQ(registry_path(), c.expected) << (c.expected ? *c.expected : "(none)");
    }

    machine.set(REG_EXPAND_SZ, L"%ZEPHRA_T_DIR%\\bin");
    user.set(REG_SZ, L"C:\\u");
    refresh_path_from_registry();
    EXPECT_EQ(process_path(), "C:\\t\xC3\xA9st\\bin;C:\\u");
    const wchar_t* crt = _wgetenv(L"PATH");
    EXPECT_EQ(utf8(crt ? crt : L""), "C:\\t\xC3\xA9st\\bin;C:\\u") << "the C runtime's copy";
    // Nothing in the registry: PATH stays as it is.
    machine.set(REG_SZ, std::nullopt);
    user.set(REG_SZ, std::nullopt);
    refresh_path_from_registry();
    EXPECT_EQ(process_path(), "C:\\t\xC3\xA9st\\bin;C:\\u");
    SetEnvironmentVariableW(L"PATH", saved_path.c_str());
    _wputenv_s(L"PATH", saved_path.c_str());
}

TEST(StartupPath, RegistryValuesReadBackWithTheirTypes) {
    const std::wstring key = L"Software\\ZephraTest\\" + std::to_wstring(GetCurrentProcessId());
    {
        ScopedValue expand(HKEY_CURRENT_USER, key, L"Expand");
        ScopedValue plain(HKEY_CURRENT_USER, key, L"InstallLocation");
        ScopedValue number(HKEY_CURRENT_USER, key, L"Number");
        expand.set(REG_EXPAND_SZ, L"%SystemRoot%\\x");
        plain.set(REG_SZ, L"C:\\Programs\\Z\xE9phra\\");
        HKEY h = nullptr;
        ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, KEY_SET_VALUE, &h), ERROR_SUCCESS);
        const DWORD one = 1;
        RegSetValueExW(h, L"Number", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), sizeof one);
        RegCloseKey(h);

        const std::string subkey = utf8(key);
        win_api::RegValue v;
        ASSERT_TRUE(win_api::reg_query_value(win_api::RegRoot::current_user, subkey, "Expand", &v));
        EXPECT_EQ(v.type, REG_EXPAND_SZ);
        EXPECT_EQ(v.data, "%SystemRoot%\\x");
        EXPECT_FALSE(win_api::reg_query_value(win_api::RegRoot::current_user, subkey, "Absent", &v));
        EXPECT_FALSE(win_api::reg_query_value(win_api::RegRoot::current_user, subkey + "\\none", "Expand", &v));

        std::string text;
        EXPECT_EQ(win_api::reg_read_hkcu_string(subkey, "InstallLocation", &text), win_api::RegRead::ok);
        EXPECT_EQ(text, "C:\\Programs\\Z\xC3\xA9phra\\");
        EXPECT_EQ(win_api::reg_read_hkcu_string(subkey, "Number", &text), win_api::RegRead::not_string);
        EXPECT_EQ(win_api::reg_read_hkcu_string(subkey, "Absent", &text), win_api::RegRead::missing);
        EXPECT_EQ(win_api::reg_read_hkcu_string(subkey + "\\none", "InstallLocation", &text),
                  win_api::RegRead::missing);
    }
    RegDeleteTreeW(HKEY_CURRENT_USER, key.c_str());
}

TEST(StartupProcess, EnvironmentExpansionAppIdAndForegroundPermission) {
    ASSERT_TRUE(SetEnvironmentVariableW(L"ZEPHRA_T_X", L"v\xE9"));
    EXPECT_EQ(win_api::expand_environment_strings("a%ZEPHRA_T_X%b%ZEPHRA_NOT_SET%"), "av\xC3\xA9" "b%ZEPHRA_NOT_SET%");
    set_app_user_model_id();
    PWSTR id = nullptr;
    using Get = HRESULT(WINAPI*)(PWSTR*);
    const auto get = reinterpret_cast<Get>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"shell32.dll"), "GetCurrentProcessExplicitAppUserModelID")));
    if (get && SUCCEEDED(get(&id)) && id) {
        EXPECT_EQ(utf8(id), kAppUserModelId);
        CoTaskMemFree(id);
    } else {
        std::cout << "[ note ] this system cannot read the application id back" << std::endl;
    }
    allow_any_foreground();  // failures are swallowed: it must simply return
}

}  // namespace
}  // namespace zephra::platform::win
