#include <gtest/gtest.h>

#include <cstdlib>

#include "app/platform/win/win_api.h"
#include "app/update/setup_bundle.h"
#include "support/temp_home.h"

namespace sb = zephra::update::setup_bundle;
namespace win = zephra::platform::win_api;

TEST(SetupBundle, ArchitectureNames) {
    const std::pair<const char*, const char*> cases[] = {
        {"AARCH64", "arm64"}, {"ARM64", "arm64"}, {"aarch64", "arm64"}, {"x86_64", "x64"},
        {"AMD64", "x64"},     {"armv7l", "x64"},  {" arm64", "x64"},    {"riscv64", "x64"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(sb::normalize_arch(in), want) << in;
    const std::string here = sb::normalize_arch();
    EXPECT_TRUE(here == "x64" || here == "arm64");
}

TEST(SetupBundle, OperatingSystemNames) {
    const std::pair<const char*, const char*> cases[] = {
        {" Darwin ", "macos"}, {"WIN32", "win"}, {"Mac", "macos"}, {"windows", "win"},
        {"FreeBSD", "freebsd"}, {"   ", ""},     {"linux", "linux"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(sb::normalize_os(in), want) << in;
    EXPECT_EQ(sb::normalize_os(), "linux");
    EXPECT_EQ(sb::normalize_os(""), "linux");
}

TEST(SetupBundle, InstallerNamesAndIds) {
    EXPECT_EQ(sb::installer_basename("darwin", "aarch64"), "zephra-macos-arm64_Setup.dmg");
    EXPECT_EQ(sb::installer_basename("linux", "x86_64"), "zephra-linux-x64_Setup.exe");
    EXPECT_EQ(sb::installer_basename("win", "AMD64"), "zephra-win-x64_Setup.exe");
    EXPECT_EQ(sb::installer_setup_stem("windows", "x86_64"), "zephra-win-x64_Setup");
    EXPECT_EQ(sb::installer_setup_stem("mac", "arm64"), "zephra-macos-arm64_Setup");
    EXPECT_EQ(sb::installer_extension("DARWIN"), ".dmg");
    EXPECT_EQ(sb::installer_extension("linux"), ".exe");
    EXPECT_EQ(sb::update_platform_id("windows", "AMD64"), "win-x64");
    EXPECT_EQ(sb::update_platform_id("macos", "x86_64"), "macos-x64");
    EXPECT_EQ(sb::update_platform_id("linux", "aarch64"), "linux-arm64");
}

TEST(SetupBundle, DownloadAddressHasOneSlashBeforeAgent) {
    const std::string want = "https://u.example/agent/download/latest/zephra-win-x64_Setup.exe";
    for (const char* base : {"https://u.example", "https://u.example/", "https://u.example///"})
        EXPECT_EQ(sb::installer_download_url(base, "win", "x64"), want) << base;
    EXPECT_EQ(sb::installer_download_url("", "win", "x64"), "/agent/download/latest/zephra-win-x64_Setup.exe");
}

TEST(SetupBundle, UninstallKeyEndsInTwoBraces) {
    const std::string id = sb::INNO_APP_ID;
    ASSERT_EQ(id.size(), 38u);
    EXPECT_EQ(id.front(), '{');
    EXPECT_EQ(id.back(), '}');
    EXPECT_EQ(std::string(sb::INNO_UNINSTALL_REG_KEY_NAME), id + "}_is1");
    EXPECT_EQ(std::string(sb::INNO_UNINSTALL_REG_SUBKEY),
              "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" + id + "}_is1");
}

TEST(SetupBundle, InstallLocationFromRegistryAndDefault) {
    zephra::test::TempDir dir("install");
    std::filesystem::create_directories(dir / "App");
    zephra::test::write_file(dir / "App" / "Zephra.exe", "exe");
    ::setenv("LOCALAPPDATA", "  /lad  ", 1);

    // Quotes, blanks and a trailing backslash around the recorded folder.
    win::standin_set_registry_value(sb::INNO_UNINSTALL_REG_SUBKEY, "InstallLocation",
                                    "  \"" + (dir / "App").string() + "\\\"  ");
    EXPECT_EQ(sb::_windows_install_dir_from_registry(), (dir / "App").string());
    EXPECT_EQ(sb::_windows_installed_exe_path_here(), (dir / "App" / "Zephra.exe").string());

    // The recorded folder lacks the program: the default, existing or not.
    win::standin_set_registry_value(sb::INNO_UNINSTALL_REG_SUBKEY, "InstallLocation", (dir / "Gone").string());
    EXPECT_EQ(sb::_windows_installed_exe_path_here(), "/lad/Programs/Zephra/Zephra.exe");

    win::standin_set_registry_value(sb::INNO_UNINSTALL_REG_SUBKEY, "InstallLocation", "x", false);
    EXPECT_EQ(sb::_windows_install_dir_from_registry(), std::nullopt);
    win::standin_set_registry_value(sb::INNO_UNINSTALL_REG_SUBKEY, "InstallLocation", " \"\\\" ");
    EXPECT_EQ(sb::_windows_install_dir_from_registry(), std::nullopt);

    ::unsetenv("LOCALAPPDATA");
    EXPECT_EQ(sb::_windows_default_install_exe(), std::nullopt);
    // This is not Windows: no lookup at all.
    EXPECT_EQ(sb::windows_installed_exe_path(), std::nullopt);
}
