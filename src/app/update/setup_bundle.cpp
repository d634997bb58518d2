#include "app/update/setup_bundle.h"

#include <QString>
#include <QSysInfo>

#include <cstdlib>
#include <filesystem>

#include "app/platform/os_facts.h"
#include "app/platform/system_entries.h"
#include "app/utils/ascii.h"
#include "app/utils/text.h"

namespace zephra::update::setup_bundle {

namespace {

std::string strip_trailing_slashes(std::string_view s) {
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return std::string(s);
}

}  // namespace

std::string normalize_arch(std::string_view machine) {
    std::string m = machine.empty() ? QSysInfo::currentCpuArchitecture().toStdString() : std::string(machine);
    m = utils::ascii_lower(m);
    return (m == "arm64" || m == "aarch64") ? "arm64" : "x64";
}

std::string normalize_os(std::string_view os_name) {
    if (os_name.empty()) {
        if constexpr (platform::kIsWindows) return "win";
        if constexpr (platform::kIsMacOs) return "macos";
        return "linux";
    }
    const std::string s = utils::ascii_lower(utils::trim(os_name));
    if (s == "win" || s == "windows" || s == "win32") return "win";
    if (s == "mac" || s == "macos" || s == "darwin") return "macos";
    return s;
}

std::string installer_extension(std::string_view os_name) {
    return normalize_os(os_name) == "macos" ? ".dmg" : ".exe";
}

std::string installer_basename(std::string_view os_name, std::string_view arch) {
    const std::string os = normalize_os(os_name);
    return std::string(INSTALLER_NAME) + "-" + os + "-" + normalize_arch(arch) + "_Setup" + installer_extension(os);
}

std::string installer_setup_stem(std::string_view os_name, std::string_view arch) {
    const std::string name = installer_basename(os_name, arch);
    const std::string ext = installer_extension(os_name);
    if (name.size() >= ext.size() && name.compare(name.size() - ext.size(), ext.size(), ext) == 0)
        return name.substr(0, name.size() - ext.size());
    return name;
}

std::string update_platform_id(std::string_view os_name, std::string_view arch) {
    return normalize_os(os_name) + "-" + normalize_arch(arch);
}

std::string installer_download_url(std::string_view base_url, std::string_view os_name, std::string_view arch) {
    return strip_trailing_slashes(base_url) + "/agent/download/latest/" + installer_basename(os_name, arch);
}

std::optional<std::string> _windows_install_dir_from_registry() {
    std::string value;
    if (platform::win_entries::reg_read_hkcu_string(INNO_UNINSTALL_REG_SUBKEY, "InstallLocation", &value) !=
        platform::win_api::RegRead::ok)
        return std::nullopt;
    std::string_view v = value;
    const std::string trimmed = utils::trim(v);
    v = trimmed;
    while (!v.empty() && v.front() == '"') v.remove_prefix(1);
    while (!v.empty() && v.back() == '"') v.remove_suffix(1);
    while (!v.empty() && (v.back() == '\\' || v.back() == '/')) v.remove_suffix(1);
    if (v.empty()) return std::nullopt;
    return std::string(v);
}

std::optional<std::string> _windows_default_install_exe() {
    const char* raw = std::getenv("LOCALAPPDATA");
    const std::string base = raw ? utils::trim(raw) : std::string();
    if (base.empty()) return std::nullopt;
    const std::string exe = std::string(WINDOWS_INSTALLED_APP_NAME) + ".exe";
    const char sep = platform::kIsWindows ? '\\' : '/';
    return base + sep + "Programs" + sep + WINDOWS_INSTALLED_APP_NAME + sep + exe;
}

std::optional<std::string> _windows_installed_exe_path_here() {
    if (const auto dir = _windows_install_dir_from_registry()) {
        const char sep = platform::kIsWindows ? '\\' : '/';
        const std::string exe = *dir + sep + WINDOWS_INSTALLED_APP_NAME + ".exe";
        std::error_code ec;
        if (std::filesystem::is_regular_file(exe, ec)) return exe;
    }
    return _windows_default_install_exe();
}

std::optional<std::string> windows_installed_exe_path() {
    if constexpr (!platform::kIsWindows) return std::nullopt;
    return _windows_installed_exe_path_here();
}

}  // namespace zephra::update::setup_bundle
