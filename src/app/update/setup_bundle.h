#pragma once

// How installers are named, which platform id keys the update manifest,
// where the newest installer is published and where the installed program
// lives on Windows. Pure functions; an empty `os_name` or `arch` means the
// running system's.

#include <optional>
#include <string>
#include <string_view>

namespace zephra::update::setup_bundle {

inline constexpr const char INSTALLER_NAME[] = "zephra";
inline constexpr const char WINDOWS_INSTALLED_APP_NAME[] = "Zephra";
inline constexpr const char INNO_APP_ID[] = "{5B2E8C41-7A9D-4F36-9C1E-2D84A0F7B613}";
// The uninstall key the installer definition registers: the id, then
// "}_is1" (two closing braces before "_is1").
inline constexpr const char INNO_UNINSTALL_REG_KEY_NAME[] = "{5B2E8C41-7A9D-4F36-9C1E-2D84A0F7B613}}_is1";
inline constexpr const char INNO_UNINSTALL_REG_SUBKEY[] =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{5B2E8C41-7A9D-4F36-9C1E-2D84A0F7B613}}_is1";

// "arm64" for arm64/aarch64 in any letter case (no trimming), else "x64".
std::string normalize_arch(std::string_view machine = {});
// "win", "macos", "linux", or the trimmed, lower-cased text as given.
std::string normalize_os(std::string_view os_name = {});
// ".dmg" for macOS, ".exe" for everything else.
std::string installer_extension(std::string_view os_name = {});
// "zephra-win-x64_Setup.exe", "zephra-macos-arm64_Setup.dmg", ...
std::string installer_basename(std::string_view os_name = {}, std::string_view arch = {});
std::string installer_setup_stem(std::string_view os_name = {}, std::string_view arch = {});
// "win-x64", "macos-arm64", "linux-x64", ...
std::string update_platform_id(std::string_view os_name = {}, std::string_view arch = {});
// The base without trailing "/", "/agent/download/latest/", the installer name.
std::string installer_download_url(std::string_view base_url, std::string_view os_name = {},
                                   std::string_view arch = {});

// The installed program's executable on Windows; none elsewhere.
std::optional<std::string> windows_installed_exe_path();
// The folder the installer recorded in its uninstall key; none when absent.
std::optional<std::string> _windows_install_dir_from_registry();
// %LOCALAPPDATA%\Programs\Zephra\Zephra.exe; none without LOCALAPPDATA.
std::optional<std::string> _windows_default_install_exe();

// The same two lookups as on Windows, whatever system this is (the Windows
// branch of windows_installed_exe_path, for tests on other systems).
std::optional<std::string> _windows_installed_exe_path_here();

}  // namespace zephra::update::setup_bundle
