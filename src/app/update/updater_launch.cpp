// Handing a verified installer to the operating system and ending the
// process: the disk image is opened on macOS; on Windows a hidden script
// chain runs the installer silently and starts the program again.

#include "app/update/updater.h"

#include <QCoreApplication>
#include <QSysInfo>

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "app/data/storage.h"
#include "app/data/upgrade_choices.h"
#include "app/platform/system_entries.h"
#include "app/update/private/update_log.h"
#include "app/update/setup_bundle.h"
#include "app/utils/atomic_file.h"

namespace zephra::update {

using detail::updater_log;

namespace {

const char kApplyScriptName[] = "zephra_apply_update.cmd";
const char kLauncherScriptName[] = "zephra_apply_update_launch.vbs";

std::filesystem::path temp_dir() { return std::filesystem::temp_directory_path(); }

// A value written literally into a "set" line of a script that runs with
// delayed expansion: "%" is doubled, and where the text holds a "!" every
// "^" and "!" is escaped with a caret (the caret pass only happens on lines
// that contain a "!").
std::string cmd_literal(const std::string& value) {
    const bool bang = value.find('!') != std::string::npos;
    std::string out;
    for (char c : value) {
        if (c == '%') out += "%%";
        else if (bang && c == '^') out += "^^";
        else if (bang && c == '!') out += "^!";
        else out += c;
    }
    return out;
}

std::string absolute_text(const std::string& path) {
    std::error_code ec;
    const auto abs = std::filesystem::absolute(path, ec);
    return ec ? path : abs.string();
}

void write_script(const std::filesystem::path& path, const std::string& bytes) {
    const utils::WriteResult w = utils::replace_file(path, bytes);
    if (!w)
        throw std::filesystem::filesystem_error(w.error, path, std::error_code(EIO, std::generic_category()));
}

std::string os_display_name() { return QSysInfo::kernelType().toStdString(); }

}  // namespace

const std::filesystem::path& _WINDOWS_UPDATE_LOG() {
    static const std::filesystem::path log = temp_dir() / "zephra_update_install.log";
    return log;
}

std::uint32_t _windows_detached_creationflags() {
    using namespace platform::win_api;
    return DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_NO_WINDOW | CREATE_BREAKAWAY_FROM_JOB;
}

std::string _windows_apply_update_script_text(const std::string& setup_abs, const std::string& log_path) {
    using namespace setup_bundle;
    const std::string exe = std::string(WINDOWS_INSTALLED_APP_NAME);
    // Paths are only ever read back with delayed expansion (!VAR!), whose
    // result is not parsed again: "&", "^", "%" and "!" in them stay text.
    const char* lines[] = {
        "@echo off",
        "setlocal enableextensions enabledelayedexpansion",
        nullptr,  // setup
        nullptr,  // log
        "rem Setup must not start the app itself: a process it starts inherits the installer's environment.",
        "set \"ZEPHRA_SILENT_UPDATE=1\"",
        nullptr,  // registry key
        nullptr,  // exe name
        "echo [%date% %time%] apply update start >> \"!ZEPHRA_LOG!\"",
        "echo setup=!ZEPHRA_SETUP! >> \"!ZEPHRA_LOG!\"",
        "\"!ZEPHRA_SETUP!\" /SILENT /SUPPRESSMSGBOXES /CLOSEAPPLICATIONS",
        "set ERR=!ERRORLEVEL!",
        "echo setup exit=!ERR! >> \"!ZEPHRA_LOG!\"",
        "rem Silent wait (timeout prints to console even when redirected).",
        "ping -n 3 127.0.0.1 >nul",
        "call :resolve_zephra_app",
        "echo resolved ZEPHRA_APP=!ZEPHRA_APP! >> \"!ZEPHRA_LOG!\"",
        "if exist \"!ZEPHRA_APP!\" (",
        "  if !ERR! LEQ 1 (",
        "    echo launch !ZEPHRA_APP! >> \"!ZEPHRA_LOG!\"",
        "  ) else (",
        "    echo install failed, relaunching the existing app !ZEPHRA_APP! >> \"!ZEPHRA_LOG!\"",
        "  )",
        "  for %%I in (\"!ZEPHRA_APP!\") do set \"ZEPHRA_DIR=%%~dpI\"",
        "  start \"\" /D \"!ZEPHRA_DIR!\" \"!ZEPHRA_APP!\"",
        ") else (",
        "  echo install failed or app missing >> \"!ZEPHRA_LOG!\"",
        ")",
        "endlocal",
        "goto :eof",
        "",
        ":resolve_zephra_app",
        "set \"ZEPHRA_APP=\"",
        "for /f \"tokens=2*\" %%a in ('reg query \"!ZEPHRA_REG_KEY!\" /v InstallLocation 2^>nul') do (",
        "  set \"ZEPHRA_DIR=%%b\"",
        ")",
        "if defined ZEPHRA_DIR (",
        "  set \"ZEPHRA_APP=!ZEPHRA_DIR!!ZEPHRA_EXE_NAME!\"",
        "  if exist \"!ZEPHRA_APP!\" goto :eof",
        ")",
        "if defined LOCALAPPDATA (",
        nullptr,  // default location
        ")",
        "goto :eof",
    };
    std::string out;
    int slot = 0;
    for (const char* line : lines) {
        if (line) {
            out += line;
        } else {
            switch (slot++) {
                case 0: out += "set \"ZEPHRA_SETUP=" + cmd_literal(setup_abs) + "\""; break;
                case 1: out += "set \"ZEPHRA_LOG=" + cmd_literal(log_path) + "\""; break;
                case 2:
                    out += std::string("set \"ZEPHRA_REG_KEY=HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\") +
                           INNO_UNINSTALL_REG_KEY_NAME + "\"";
                    break;
                case 3: out += "set \"ZEPHRA_EXE_NAME=" + exe + ".exe\""; break;
                default: out += "  set \"ZEPHRA_APP=!LOCALAPPDATA!\\Programs\\" + exe + "\\!ZEPHRA_EXE_NAME!\""; break;
            }
        }
        out += "\r\n";
    }
    return out;
}

std::string _windows_apply_update_launcher_text(const std::string& cmd_abs) {
    std::string quoted;
    for (char c : cmd_abs) {
        quoted += c;
        if (c == '"') quoted += '"';
    }
    return "CreateObject(\"WScript.Shell\").Run \"cmd.exe /c \"\"" + quoted + "\"\"\", 0, False\r\n";
}

std::string _write_windows_apply_update_script(const std::string& setup_path) {
    const std::filesystem::path path = temp_dir() / kApplyScriptName;
    write_script(path, _windows_apply_update_script_text(absolute_text(setup_path), _WINDOWS_UPDATE_LOG().string()));
    return path.string();
}

std::string _write_windows_apply_update_launcher(const std::string& cmd_path) {
    const std::filesystem::path path = temp_dir() / kLauncherScriptName;
    write_script(path, _windows_apply_update_launcher_text(absolute_text(cmd_path)));
    return path.string();
}

void _spawn_windows_update_relauncher(const std::string& setup_path) {
    const auto app = setup_bundle::_windows_installed_exe_path_here();
    if (!app)
        qCWarning(updater_log, "Zephra install path not found yet (registry/default); update script will resolve after setup");
    const std::string script = _write_windows_apply_update_script(setup_path);
    const std::string launcher = _write_windows_apply_update_launcher(script);
    std::string error;
    if (!platform::win_entries::create_detached_process("wscript.exe", {"//B", launcher}, _windows_detached_creationflags(),
                                                        temp_dir().string(), &error))
        throw std::runtime_error("failed to queue post-update installer: " + error);
    qCInfo(updater_log, "queued silent install: setup=%s app=%s script=%s launcher=%s log=%s", setup_path.c_str(),
           app ? app->c_str() : "None", script.c_str(), launcher.c_str(), _WINDOWS_UPDATE_LOG().string().c_str());
    if (app && QCoreApplication::instance()) {
        const std::string running = QCoreApplication::applicationFilePath().toStdString();
        std::error_code ec;
        if (!std::filesystem::equivalent(running, *app, ec))
            qCWarning(updater_log,
                      "this is a development run: the installer updates the installed copy at %s; restart the "
                      "installed Zephra.exe to use the new version",
                      app->c_str());
    }
}

std::function<void(int)>& _process_exit() {
    static std::function<void(int)> f = [](int code) {
        std::fflush(nullptr);
        std::_Exit(code);
    };
    return f;
}

bool _launch_installer(platform::OsFamily os, const std::string& installer_path) {
    struct stat st {};
    if (::stat(installer_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        throw std::filesystem::filesystem_error(installer_path, installer_path,
                                                std::make_error_code(std::errc::no_such_file_or_directory));
    switch (os) {
        case platform::OsFamily::macos: {
            std::string error;
            if (!platform::mac_entries::spawn_detached("open", {installer_path}, &error))
                throw std::runtime_error("failed to open DMG: " + error);
            qCInfo(updater_log, "opened DMG %s in Finder; exiting", installer_path.c_str());
            return true;
        }
        case platform::OsFamily::windows:
            _spawn_windows_update_relauncher(installer_path);
            return true;
        default:
            qCWarning(updater_log, "auto-launch not supported on %s; open the installer manually",
                      os_display_name().c_str());
            return false;
    }
}

void launch_installer_and_exit(const std::string& installer_path) {
    if (!_launch_installer(platform::kOsFamily, installer_path)) return;
    upgrade_choices::clear_all();
    // The process ends without destructors: the last conversation save is
    // written first.
    flush_conversation_writes();
    if constexpr (platform::kIsWindows) std::this_thread::sleep_for(std::chrono::milliseconds(750));
    _process_exit()(0);
}

}  // namespace zephra::update
