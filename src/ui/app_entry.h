#pragma once

// The desktop program's start-up: single instance per operating-system user,
// the application object, the restored sign-in, the MCP server, the main
// window, the tray and the background update check.

#include "app/account/auth.h"
#include "ui/style/app_icon.h"

#include <QIcon>
#include <QString>

#include <optional>
#include <string>

#include <filesystem>
#include <memory>

class QApplication;
class QCoreApplication;
class QLocalServer;
class QSystemTrayIcon;
class QMenu;
class QWidget;

namespace zephra::platform {
class InstanceLock;
}

namespace zephra::ui {

class MainWindow;

// Runs the program; the return value is the process exit code.
int run_app(int argc, char** argv);

// What the program does to its application object as soon as it exists:
// the application's names, the shared look (the global style sheet, set
// once), Qt's own texts in the interface language (install_qt_translations),
// an outside task's screenshot taken once the windows show the turn's end
// (install_task_screenshot_wait) and the end of a pending browser sign-in
// when the application quits.
void prepare_application(QApplication& app);

// The main window as the program opens it: a sign-in the credential store
// could not keep is reported in it, the saved sign-in's restore is handed to
// it, the title says dev mode, and it shows with `icon` (see
// _show_main_window). Call after prepare_application.
std::unique_ptr<MainWindow> open_main_window(auth::SessionRestore restore, const QIcon& icon, bool dev_mode);

// What follows the shown window: the Dock policy (macOS), the tray with the
// branded icon handed to the window, the Dock re-activation and its
// schedule (macOS). The tray, or null when the desktop has none.
QSystemTrayIcon* install_tray_and_dock(QApplication& app, MainWindow& window, const QIcon& branded, bool dev_mode);

// "Zephra.SingleInstance." + the login name with every character that is
// not a letter or digit turned into "_" ("default" when empty), + ".Dev" in
// dev mode.
QString _singleton_server_name();
QString _sanitized_login_name(const QString& login);

struct SingleInstance {
    bool is_primary = true;
    QLocalServer* server = nullptr;  // child of the application object
    // Held for the life of the primary: the data root has one writer even
    // when a busy primary misses the socket probe.
    std::shared_ptr<platform::InstanceLock> lock;
    // The lock's folder (the data root) is another user's, or cannot be made
    // private: nothing was taken there and this process must not go on.
    std::optional<std::string> refused_folder;  // why
};

// Where the single-instance socket `name` lives: in $XDG_RUNTIME_DIR when
// that is a folder only this user can write (platform::private_runtime_dir),
// else in the data root; on Windows, a named pipe, the name alone.
QString _singleton_socket_address(const QString& name, const std::filesystem::path& data_root);

// The lock file decides first. Free: this process takes it, is primary
// whatever answers at `address`, and listens there (a stale socket file is
// replaced). Held by another live process: that primary is probed (500 ms
// a try) for up to `handover_s`, gets "raise\n" once it answers, and this
// process is secondary either way. When the lock cannot be taken at all,
// a primary answering the probe makes this process secondary, else it
// listens without the lock. "raise" goes only to a process of this user.
// Before all that, a lock folder of another user, or one that cannot be
// made 0700, is refused (`refused_folder`; not primary, nothing written).
SingleInstance _acquire_single_instance(QCoreApplication* app, const QString& address,
                                        const std::filesystem::path& lock_path, double handover_s = 5.0);

// Before the application object: PATH from the registry (Windows), the
// data root (dev mode is read here first), the process title and the
// application user-model id (Windows). Answers dev mode.
bool _prepare_process();

QIcon _make_dev_icon(const QIcon& base);
QIcon _load_app_icon();
QIcon _resolve_branded_icon(bool dev_mode);

// True on macOS when the program runs from its application bundle.
bool _is_macos_bundled_app();
// The application and window icon: the branded one, except for a packaged
// macOS build in normal mode (none: the bundle gives the Dock icon).
QIcon _app_window_icon(const QIcon& branded, bool dev_mode);
// Windows: "icon.ico" bound to the window as its small and big taskbar icon.
void _force_windows_taskbar_icon(QWidget* window);
// Shows the main window; with an icon, sets it before and after showing,
// binds the taskbar icon, and does both once more on the next turn of the
// event loop.
void _show_main_window(QWidget* window, const QIcon& icon);

void _bring_main_window_to_front(QWidget* window);
QSystemTrayIcon* _install_tray(QApplication* app, MainWindow* window, const QIcon& icon, bool dev_mode);
// The regular Dock policy again (macOS; nothing elsewhere).
void _restore_mac_dock_policy();
// macOS: the Dock policy is restored whenever the application becomes
// active, and a hidden or minimised window comes back, except while the tray
// menu shows (raising the window would close it). Nothing elsewhere.
void _install_mac_dock_activation(QApplication* app, QWidget* window, QMenu* tray_menu = nullptr);

}  // namespace zephra::ui
