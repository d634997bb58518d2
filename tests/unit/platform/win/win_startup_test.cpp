// The Windows start-up steps through the recording stand-ins of the
// registry, environment and window-icon calls: PATH rebuilt from the
// machine's and the user's registry values, and the taskbar icon bound only
// with the icons that loaded.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "app/platform/win/win_startup.h"
#include "support/temp_home.h"

namespace zephra::platform::win {
namespace {

using namespace win_api;

class WinStartupPathTest : public ::testing::Test {
protected:
    void SetUp() override {
        standin_startup_reset();
        standin_registry_reset();
        const char* path = std::getenv("PATH");
        saved_path_ = path ? path : "";
    }
    void TearDown() override {
        ::setenv("PATH", saved_path_.c_str(), 1);
        ::unsetenv("ZT_ROOT");
        standin_startup_reset();
        standin_registry_reset();
    }
    std::string saved_path_;
};

TEST_F(WinStartupPathTest, PathIsTheMachinesThenTheUsersExpandingOnlyExpandableValues) {
    struct Case {
        const char* name;
        std::optional<RegValue> machine, user;
        bool deny_machine_key, deny_user_key;
        const char* want;  // nullptr: PATH stays as inherited
    } cases[] = {
        {"both plain strings", RegValue{REG_SZ, "C:\\Windows;C:\\Tools"}, RegValue{REG_SZ, "C:\\Users\\a\\bin"}, false,
         false, "C:\\Windows;C:\\Tools;C:\\Users\\a\\bin"},
        {"expandable machine path, defined and undefined references",
         RegValue{REG_EXPAND_SZ, "%ZT_ROOT%\\system32;%ZT_UNDEFINED%\\x"}, RegValue{REG_SZ, "C:\\u"}, false, false,
         "C:\\Win\\system32;%ZT_UNDEFINED%\\x;C:\\u"},
        {"expandable user path", std::nullopt, RegValue{REG_EXPAND_SZ, "%ZT_ROOT%\\user"}, false, false,
         "C:\\Win\\user"},
        {"a plain string is taken as stored", RegValue{REG_SZ, "%ZT_ROOT%\\bin"}, std::nullopt, false, false,
         "%ZT_ROOT%\\bin"},
        {"machine only", RegValue{REG_SZ, "C:\\m"}, std::nullopt, false, false, "C:\\m"},
        {"user only, empty machine value", RegValue{REG_SZ, ""}, RegValue{REG_SZ, "C:\\u"}, false, false, "C:\\u"},
        {"unreadable machine key counts as empty", RegValue{REG_SZ, "C:\\m"}, RegValue{REG_SZ, "C:\\u"}, true, false,
         "C:\\u"},
        {"unreadable user key counts as empty", RegValue{REG_SZ, "C:\\m"}, RegValue{REG_SZ, "C:\\u"}, false, true,
         "C:\\m"},
        {"both missing", std::nullopt, std::nullopt, false, false, nullptr},
        {"both empty", RegValue{REG_SZ, ""}, RegValue{REG_EXPAND_SZ, ""}, false, false, nullptr},
        {"both keys unreadable", RegValue{REG_SZ, "C:\\m"}, RegValue{REG_SZ, "C:\\u"}, true, true, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        standin_registry_reset();
        ::setenv("PATH", "/inherited/bin", 1);
        ::setenv("ZT_ROOT", "C:\\Win", 1);
        standin_set_registry(RegRoot::local_machine, kMachineEnvironmentKey, "Path", c.machine);
        standin_set_registry(RegRoot::current_user, kUserEnvironmentKey, "Path", c.user);
        if (c.deny_machine_key) standin_deny_registry_key(RegRoot::local_machine, kMachineEnvironmentKey);
        if (c.deny_user_key) standin_deny_registry_key(RegRoot::current_user, kUserEnvironmentKey);
        refresh_path_from_registry();
        EXPECT_STREQ(std::getenv("PATH"), c.want ? c.want : "/inherited/bin");
        // Machine first; only a readable, non-empty expandable value goes
        // through the expansion.
        std::vector<std::string> reads;
        int expansions = 0;
        for (const auto& call : standin_startup_calls()) {
            if (call.rfind("RegQueryValueExW", 0) == 0) reads.push_back(call);
            expansions += call.rfind("ExpandEnvironmentStringsW", 0) == 0;
        }
        EXPECT_EQ(reads, (std::vector<std::string>{"RegQueryValueExW machine Path", "RegQueryValueExW user Path"}));
        const bool machine_expands = c.machine && c.machine->type == REG_EXPAND_SZ && !c.machine->data.empty() &&
                                     !c.deny_machine_key;
        const bool user_expands =
            c.user && c.user->type == REG_EXPAND_SZ && !c.user->data.empty() && !c.deny_user_key;
        EXPECT_EQ(expansions, int(machine_expands) + int(user_expands));
    }
}

TEST_F(WinStartupPathTest, WithoutARegistryNothingChanges) {
    ::setenv("PATH", "/inherited/bin", 1);
    standin_set_registry(RegRoot::local_machine, kMachineEnvironmentKey, "Path", RegValue{REG_SZ, "C:\\m"});
    standin_make_startup_call_unreachable("RegQueryValueExW");
    EXPECT_EQ(registry_path(), std::nullopt);
    refresh_path_from_registry();
    EXPECT_STREQ(std::getenv("PATH"), "/inherited/bin");
    EXPECT_TRUE(standin_startup_calls().empty());
}

TEST(WinStartupIcon, SendsTheSmallAndBigIconOnlyForLoadsThatSucceeded) {
    test::TempDir dir("ico");
    const auto ico = dir.path() / "icon.ico";
    test::write_file(ico, std::string("\0\0\1\0", 4));
    const std::string path = ico.string();
    const std::string load_small = "LoadImageW " + path + " 1 16 16 16";
    const std::string load_big = "LoadImageW " + path + " 1 0 0 80";
    struct Case {
        const char* name;
        bool file_exists;
        std::vector<std::int32_t> failing_sizes;
        std::vector<std::string> calls;
    } cases[] = {
        {"both load", true, {}, {load_small, load_big, "SendMessageW 77 128 0 1001", "SendMessageW 77 128 1 1002"}},
        {"small fails", true, {16}, {load_small, load_big, "SendMessageW 77 128 1 1001"}},
        {"big fails", true, {0}, {load_small, load_big, "SendMessageW 77 128 0 1001"}},
        {"neither loads", true, {16, 0}, {load_small, load_big}},
        {"no icon file", false, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        standin_startup_reset();
        for (std::int32_t size : c.failing_sizes) standin_fail_icon_loads_of_size(size);
        force_taskbar_icon(77, c.file_exists ? ico : dir.path() / "missing.ico");
        EXPECT_EQ(standin_startup_calls(), c.calls);
    }
    // Every failure is swallowed, also a message call that cannot be made.
    standin_startup_reset();
    standin_make_startup_call_unreachable("SendMessageW");
    EXPECT_NO_THROW(force_taskbar_icon(77, ico));
    standin_startup_reset();
}

TEST(WinStartupProcess, AppIdAndForegroundPermissionIgnoreFailures) {
    standin_startup_reset();
    set_app_user_model_id();
    allow_any_foreground();
    EXPECT_EQ(standin_startup_calls(), (std::vector<std::string>{
                                           std::string("SetCurrentProcessExplicitAppUserModelID ") + kAppUserModelId,
                                           "AllowSetForegroundWindow 4294967295"}));
    standin_answer_app_user_model_id(-2147467259);  // a failing HRESULT
    EXPECT_NO_THROW(set_app_user_model_id());
    standin_make_startup_call_unreachable("SetCurrentProcessExplicitAppUserModelID");
    standin_make_startup_call_unreachable("AllowSetForegroundWindow");
    EXPECT_NO_THROW(set_app_user_model_id());
    EXPECT_NO_THROW(allow_any_foreground());
    standin_startup_reset();
}

}  // namespace
}  // namespace zephra::platform::win
