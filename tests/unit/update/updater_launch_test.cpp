#include <gtest/gtest.h>

#include <cstdlib>

#include "app/data/upgrade_choices.h"
#include "app/platform/mac/mac_api.h"
#include "app/platform/win/win_api.h"
#include "app/update/updater.h"
#include "support/log_capture.h"
#include "support/temp_home.h"
#include "support/test_paths.h"

namespace up = zephra::update;
namespace win = zephra::platform::win_api;
namespace mac = zephra::platform::mac_api;
using zephra::platform::OsFamily;
using zephra::test::read_file;
using zephra::test::TempDir;
using zephra::test::write_file;

namespace {

std::string golden(const std::string& name) {
    return read_file(std::filesystem::path(zephra::test::source_dir()) / "tests/unit/update/golden" / name);
}

// The process end and the preference file, observed.
struct ExitRecorder {
    std::vector<int> codes;
    ExitRecorder() {
        up::_process_exit() = [this](int code) { codes.push_back(code); };
    }
};

// Points the system temporary folder at `dir` for one test.
struct TempFolderAt {
    explicit TempFolderAt(const std::filesystem::path& dir) { ::setenv("TMPDIR", dir.c_str(), 1); }
    ~TempFolderAt() { ::unsetenv("TMPDIR"); }
};

}  // namespace

TEST(UpdaterLaunch, ApplyScriptMatchesGoldenBytes) {
    EXPECT_EQ(up::_windows_apply_update_script_text(
                  "C:\\Users\\Ann\\AppData\\Local\\Zephra\\updates\\zephra-win-x64_Setup.exe",
                  "C:\\Users\\Ann\\AppData\\Local\\Temp\\zephra_update_install.log"),
              golden("apply_update_plain.cmd"));
    // "!" and "%" in a path survive delayed expansion; "&" stays inside quotes.
    EXPECT_EQ(up::_windows_apply_update_script_text("C:\\Users\\A&B!%x^\\updates\\zephra-win-x64_Setup.exe",
                                                    "C:\\Temp\\100%^\\zephra_update_install.log"),
              golden("apply_update_escaped.cmd"));
    EXPECT_EQ(up::_windows_apply_update_launcher_text("C:\\Temp\\a\"b\\zephra_apply_update.cmd"),
              golden("launcher.vbs"));
}

TEST(UpdaterLaunch, CreationFlags) {
    EXPECT_EQ(up::_windows_detached_creationflags(), 0x00000008u | 0x00000200u | 0x08000000u | 0x01000000u);
}

TEST(UpdaterLaunch, MissingInstallerRaisesBeforeAnything) {
    ExitRecorder exits;
    zephra::upgrade_choices::mark_skipped("2.0.0");
    for (OsFamily os : {OsFamily::windows, OsFamily::macos, OsFamily::linux_like})
        EXPECT_THROW(up::_launch_installer(os, "/nonexistent/zephra-win-x64_Setup.exe"),
                     std::filesystem::filesystem_error);
    EXPECT_THROW(up::launch_installer_and_exit("/nonexistent/x.exe"), std::filesystem::filesystem_error);
    EXPECT_TRUE(win::standin_started_processes().empty());
    EXPECT_TRUE(mac::standin_spawned().empty());
    EXPECT_TRUE(exits.codes.empty());
    EXPECT_TRUE(zephra::upgrade_choices::is_suppressed("2.0.0"));
}

TEST(UpdaterLaunch, WindowsWritesBothScriptsAndStartsTheLauncherDetached) {
    TempDir tmp("launch");
    TempFolderAt temp_folder(tmp.path());
    ::unsetenv("LOCALAPPDATA");
    const std::string setup = (tmp / "zephra-win-x64_Setup.exe").string();
    write_file(setup, "MZ");
    write_file(tmp / "zephra_apply_update.cmd", "old contents");
    zephra::test::LogCapture logs;

    ASSERT_TRUE(up::_launch_installer(OsFamily::windows, setup));
    const auto started = win::standin_started_processes();
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].program, "wscript.exe");
    const std::string launcher = (tmp / "zephra_apply_update_launch.vbs").string();
    EXPECT_EQ(started[0].args, (std::vector<std::string>{"//B", launcher}));
    EXPECT_EQ(started[0].creation_flags, up::_windows_detached_creationflags());
    EXPECT_EQ(started[0].working_dir, tmp.path().string());

    const std::string script = (tmp / "zephra_apply_update.cmd").string();
    EXPECT_EQ(read_file(script), up::_windows_apply_update_script_text(setup, up::_WINDOWS_UPDATE_LOG().string()));
    EXPECT_EQ(read_file(launcher), up::_windows_apply_update_launcher_text(script));
    const auto lines = logs.texts("zephra.updater");
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "Zephra install path not found yet (registry/default); update script will resolve after setup");
    EXPECT_EQ(lines[1].rfind("queued silent install: setup=" + setup + " app=None script=" + script, 0), 0u);
}

TEST(UpdaterLaunch, WindowsStartFailureIsReportedAndNothingCleared) {
    TempDir tmp("launch");
    TempFolderAt temp_folder(tmp.path());
    const std::string setup = (tmp / "s.exe").string();
    write_file(setup, "MZ");
    win::standin_fail_next_start("Access is denied.");
    try {
        up::_launch_installer(OsFamily::windows, setup);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "failed to queue post-update installer: Access is denied.");
    }
}

TEST(UpdaterLaunch, MacOpensTheDiskImage) {
    TempDir tmp("launch");
    const std::string dmg = (tmp / "zephra-macos-arm64_Setup.dmg").string();
    write_file(dmg, "img");
    ASSERT_TRUE(up::_launch_installer(OsFamily::macos, dmg));
    EXPECT_EQ(mac::standin_spawned(), (std::vector<std::vector<std::string>>{{"open", dmg}}));
    mac::standin_fail_next_spawn("No such file or directory");
    try {
        up::_launch_installer(OsFamily::macos, dmg);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "failed to open DMG: No such file or directory");
    }
}

TEST(UpdaterLaunch, ElsewhereOnlyLogsAndKeepsRunning) {
    TempDir tmp("launch");
    const std::string exe = (tmp / "zephra-linux-x64_Setup.exe").string();
    write_file(exe, "x");
    ExitRecorder exits;
    zephra::upgrade_choices::mark_skipped("2.0.0");
    zephra::test::LogCapture logs;
    up::launch_installer_and_exit(exe);
    EXPECT_TRUE(exits.codes.empty());
    EXPECT_TRUE(zephra::upgrade_choices::is_suppressed("2.0.0"));
    EXPECT_EQ(logs.texts("zephra.updater"),
              std::vector<std::string>{"auto-launch not supported on linux; open the installer manually"});
}
