#include "ui/qt_translations.h"
#include "ui/app_entry.h"

#include "app/account/auth.h"
#include "app/data/leftovers.h"
#include "app/data/paths.h"
#include "app/i18n/i18n.h"
#include "app/mcp/life_cycle.h"
#include "ui/overlays/click_marker.h"
#include "ui/platform/time_stamp_window.h"
#include "app/platform/instance_lock.h"
#include "app/platform/local_peer.h"
#include "app/platform/os_facts.h"
#include "app/platform/system_entries.h"
#include "app/platform/startup_steps.h"
#include "app/utils/private_files.h"
#include "app/utils/heap_tuning.h"
#include "ui/chat/task_screenshot.h"
#include "ui/dialogs/update_dialog.h"
#include "ui/main_window.h"
#include "ui/style/app_icon.h"
#include "ui/style/host_os.h"
#include "ui/style/styles.h"
#include "ui/ui_services.h"
#include "app/diag/console.h"

#include <QAction>
#include <QApplication>
#include <QFile>
#include <QFont>
#include <QImage>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QThread>
#include <QTimer>

#include <chrono>
#include <functional>
#include <cstdio>
#include <cstdlib>

namespace zephra::ui {

namespace {

enum class Probe {
    raised,   // a primary of this user answered and was asked to come forward
    foreign,  // the process that answered runs as another user: nothing was sent
    none,     // nobody answered within the wait
};

// Hands "raise" to the primary answering at `address` within `wait_ms`.
Probe probe_and_raise(const QString& address, int wait_ms) {
    QLocalSocket socket;
    socket.connectToServer(address);
    if (!socket.waitForConnected(wait_ms)) return Probe::none;
    if (!platform::local_peer_is_this_user(socket.socketDescriptor())) {
        diag::console_error_printf("[singleton] '%s' is answered by another user's process — not handing over\n",
                                   address.toUtf8().constData());
        socket.abort();
        return Probe::foreign;
    }
    // Windows lets only the foreground process hand the foreground on.
    if (on_windows()) platform::win_entries::allow_any_foreground();
    socket.write("raise\n");
    socket.flush();
    socket.waitForBytesWritten(500);
    socket.disconnectFromServer();
    return Probe::raised;
}

}  // namespace

QString _sanitized_login_name(const QString& login) {
    QString out;
    for (char32_t cp : login.toUcs4()) {
        if (QChar::isLetterOrNumber(cp))
            out += QString::fromUcs4(&cp, 1);
        else
            out += QLatin1Char('_');
    }
    return out.isEmpty() ? QStringLiteral("default") : out;
}

QString _singleton_server_name() {
    QString login;
    for (const char* var : {"USER", "LOGNAME", "USERNAME"}) {
        login = qEnvironmentVariable(var);
        if (!login.isEmpty()) break;
    }
    QString name = QStringLiteral("Zephra.SingleInstance.") + _sanitized_login_name(login);
    if (paths::DEV_MODE()) name += QStringLiteral(".Dev");
    return name;
}

QString _singleton_socket_address(const QString& name, const std::filesystem::path& data_root) {
    // Windows: a named pipe, which has no folder.
    if constexpr (platform::kIsWindows) return name;
    // A folder nobody else can write: no other user can put a socket of its
    // own at this name, nor remove ours.
    const std::filesystem::path folder = platform::private_runtime_dir().value_or(data_root);
    return QString::fromStdString((folder / name.toStdString()).string());
}

SingleInstance _acquire_single_instance(QCoreApplication* app, const QString& address,
                                        const std::filesystem::path& lock_path, double handover_s) {
    SingleInstance r;
    std::error_code ec;
    utils::create_folders(lock_path.parent_path(), ec);
    // Whoever owns the folder could read all the program keeps there, or
    // hold a lock of its own in it: it must be this user's alone.
    if constexpr (!platform::kIsWindows) {
        std::string why;
        if (!utils::make_folder_private(lock_path.parent_path(), why)) {
            diag::console_error_printf("[singleton] refusing the data folder '%s': %s\n",
                                       lock_path.parent_path().string().c_str(), why.c_str());
            r.is_primary = false;
            r.refused_folder = why;
            return r;
        }
    }
    // The lock decides first: it lies in the data root, where only this user
    // can write, and it is free exactly when no instance of this user runs,
    // whatever may answer at the socket's name.
    platform::InstanceLock::Attempt lock = platform::InstanceLock::try_take(lock_path);
    switch (lock.outcome) {
    case platform::InstanceLock::Outcome::taken:
        r.lock = std::move(lock.lock);
        break;
    case platform::InstanceLock::Outcome::held_elsewhere: {
        // A live primary, also one too busy to answer at once: hand over to
        // it, never become a second writer of its files.
        const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(handover_s);
        while (probe_and_raise(address, 500) == Probe::none && std::chrono::steady_clock::now() < until)
            QThread::msleep(50);
        r.is_primary = false;
        return r;
    }
    case platform::InstanceLock::Outcome::failed:
        diag::console_error_printf("[singleton] couldn't take the lock file '%s' — continuing without it\n",
                                   lock_path.string().c_str());
        // Without the lock only the socket can tell whether a primary runs.
        if (probe_and_raise(address, 500) == Probe::raised) {
            r.is_primary = false;
            return r;
        }
        break;
    }
    QLocalServer::removeServer(address);
    auto* server = new QLocalServer(app);
    if (!server->listen(address)) {
        diag::console_error_printf("[singleton] couldn't listen on '%s': %s — continuing without single-instance lock\n",
                     address.toUtf8().constData(), server->errorString().toUtf8().constData());
        delete server;
        return r;
    }
    r.server = server;
    return r;
}

QIcon _make_dev_icon(const QIcon& base) {
    QPixmap pm = base.pixmap(128, 128);
    if (pm.isNull()) return base;
    pm = pm.scaled(128, 128, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF badge(78, 98, 48, 28);
    p.setPen(QColor("#FF6B00"));
    p.setBrush(QColor("#FF6B00"));
    p.drawRoundedRect(badge, 14, 14);
    QFont f(QStringLiteral("Arial"));
    f.setPointSize(16);
    f.setWeight(QFont::Black);
    p.setFont(f);
    p.setPen(QColor("#FFFFFF"));
    p.drawText(badge, Qt::AlignCenter, QStringLiteral("DEV"));
    p.end();
    return QIcon(pm);
}

QIcon _load_app_icon() {
    // The one loader of app_icon.h; the asset files themselves when it
    // finds nothing.
    if (const std::optional<QIcon> found = load_app_icon(); found && !found->isNull()) return *found;
    for (const char* name : {"icon.ico", "icon.png"}) {
        const QString path = ui_asset_path(QString::fromLatin1(name));
        if (!QFile::exists(path)) continue;
        const QIcon icon = load_icon_file(path);
        if (!icon.isNull()) return icon;
    }
    return QIcon();
}

QIcon _resolve_branded_icon(bool dev_mode) {
    const QIcon icon = _load_app_icon();
    if (icon.isNull()) return {};
    return dev_mode ? _make_dev_icon(icon) : icon;
}

bool _is_macos_bundled_app() {
    return on_macos() && platform::is_bundle_executable(QFile::encodeName(ui_executable_path()).toStdString());
}

QIcon _app_window_icon(const QIcon& branded, bool dev_mode) {
    if (branded.isNull()) return {};
    // A packaged macOS build takes its Dock icon from the bundle.
    if (!dev_mode && _is_macos_bundled_app()) return {};
    return branded;
}

void _force_windows_taskbar_icon(QWidget* window) {
    if (!on_windows() || !window) return;
    platform::win_entries::force_taskbar_icon(static_cast<platform::win_api::Hwnd>(window->winId()),
                                              QFile::encodeName(ui_asset_dir() + QStringLiteral("/icon.ico")).toStdString());
}

void _show_main_window(QWidget* window, const QIcon& icon) {
    if (icon.isNull()) {
        window->show();
        return;
    }
    window->setWindowIcon(icon);
    window->show();
    window->setWindowIcon(icon);
    _force_windows_taskbar_icon(window);
    // The taskbar may bind its icon only once the window is fully mapped.
    QTimer::singleShot(0, window, [w = QPointer<QWidget>(window), icon] {
        if (!w) return;
        w->setWindowIcon(icon);
        _force_windows_taskbar_icon(w);
    });
}

bool _prepare_process() {
    if (on_windows()) platform::win_entries::refresh_path_from_registry();
    const bool dev = paths::DEV_MODE();  // fixes the data root first
    platform::set_process_title(platform::process_title(dev));
    if (on_windows()) platform::win_entries::set_app_user_model_id();
    return dev;
}

void _restore_mac_dock_policy() {
    if (platform::mac_extras_selected()) platform::mac_entries::restore_dock_activation_policy();
}

void _bring_main_window_to_front(QWidget* window) {
    _restore_mac_dock_policy();
    if (window->isMinimized())
        window->showNormal();
    else if (window->isHidden())
        window->show();
    window->raise();
    window->activateWindow();
}

QSystemTrayIcon* _install_tray(QApplication* app, MainWindow* window, const QIcon& icon, bool dev_mode) {
    if (!QSystemTrayIcon::isSystemTrayAvailable()) return nullptr;
    auto* tray = new QSystemTrayIcon(app);
    // The macOS menu bar wants its 22-point variant.
    if (!icon.isNull()) tray->setIcon(on_macos() ? mac_menu_bar_icon(icon) : icon);
    tray->setToolTip(dev_mode ? QStringLiteral("Zephra [DEV]") : qtr("tray.tooltip"));
    auto* menu = new QMenu;
    QObject::connect(tray, &QObject::destroyed, menu, &QObject::deleteLater);
    auto* toggle = menu->addAction(qtr("tray.hide"));
    menu->addSeparator();
    auto* exit_act = menu->addAction(qtr("tray.exit"));
    tray->setContextMenu(menu);
    QPointer<MainWindow> win(window);
    auto shown = [win] { return win && win->isVisible() && !win->isMinimized(); };
    auto relabel = [toggle, shown] { toggle->setText(shown() ? qtr("tray.hide") : qtr("tray.show")); };
    QObject::connect(toggle, &QAction::triggered, window, [win, shown] {
        if (!win) return;
        if (shown())
            win->hide();
        else
            _bring_main_window_to_front(win);
    });
    QObject::connect(exit_act, &QAction::triggered, window, [win] {
        if (!win) return;
        win->_really_quit = true;
        win->close();
    });
    QObject::connect(menu, &QMenu::aboutToShow, menu, relabel);
    QObject::connect(&i18n(), &LanguageManager::language_changed, tray, [tray, exit_act, relabel, dev_mode] {
        if (!dev_mode) tray->setToolTip(qtr("tray.tooltip"));
        exit_act->setText(qtr("tray.exit"));
        relabel();
    });
    QObject::connect(tray, &QSystemTrayIcon::activated, window, [win](QSystemTrayIcon::ActivationReason reason) {
        if (!win) return;
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick)
            _bring_main_window_to_front(win);
    });
    tray->show();
    // Creating a tray icon disturbs the Dock icon on macOS.
    if (platform::mac_extras_selected()) {
        platform::mac_entries::sync_application_icon();
        platform::mac_entries::schedule_sync_application_icon();
    }
    return tray;
}

void _install_mac_dock_activation(QApplication* app, QWidget* window, QMenu* tray_menu) {
    if (!platform::mac_extras_selected()) return;
    auto menu_open = std::make_shared<bool>(false);
    if (tray_menu) {
        QObject::connect(tray_menu, &QMenu::aboutToShow, tray_menu, [menu_open] { *menu_open = true; });
        QObject::connect(tray_menu, &QMenu::aboutToHide, tray_menu, [menu_open] { *menu_open = false; });
    }
    QPointer<QWidget> win(window);
    QObject::connect(app, &QGuiApplication::applicationStateChanged, window,
                     [win, menu_open](Qt::ApplicationState state) {
                         if (state != Qt::ApplicationActive || !win) return;
                         _restore_mac_dock_policy();
                         if (*menu_open) return;
                         if (win->isHidden() || win->isMinimized()) _bring_main_window_to_front(win);
                     });
}

void prepare_application(QApplication& app) {
    QApplication::setApplicationName(QStringLiteral("Zephra"));
    QApplication::setApplicationDisplayName(QStringLiteral("Zephra"));
    // Once, for the whole application: every window takes its look from
    // its widgets' object names.
    if (app.styleSheet() != STYLESHEET) app.setStyleSheet(STYLESHEET);
    // Qt's own buttons and menus speak the interface language too.
    install_qt_translations(app);
    // An outside task's screenshot shows the turn's end as the window drew it.
    install_task_screenshot_wait();
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &app, [] { auth::cancel_browser_login(); });
}

namespace {

// A one-off warning over the main window, from any thread: queued to the
// GUI thread, its text made there (in the language of that moment).
void post_window_notice(QPointer<MainWindow> target, std::function<QString()> text) {
    QMetaObject::invokeMethod(
        qApp,
        [target, text = std::move(text)] {
            if (!target) return;
            auto* box = new QMessageBox(QMessageBox::Warning, QStringLiteral("Zephra"), text(), QMessageBox::Ok, target);
            box->setAttribute(Qt::WA_DeleteOnClose);
            box->open();
        },
        Qt::QueuedConnection);
}

}  // namespace

std::unique_ptr<MainWindow> open_main_window(auth::SessionRestore restore, const QIcon& icon, bool dev_mode) {
    auto window = std::make_unique<MainWindow>();
    const QPointer<MainWindow> target(window.get());
    // A sign-in the credential store could not keep stays for this run; the
    // window says so (the store answers on a sign-in or refresh thread).
    auth::auth_hooks().session_not_remembered = [target] {
        post_window_notice(target, [] { return qtr("auth.session_not_remembered"); });
    };
    // A port the endpoint could not bind leaves coding agents without
    // Zephra, or talking to whoever holds it: the window says so once (the
    // server thread tells it; a failure before this window is told now).
    mcp::set_port_notice_listener([target](int port, mcp::PortHolder holder) {
        post_window_notice(target, [port, holder] { return qtr(mcp::port_notice_key(holder), {{"port", port}}); });
    });
    window->restore_session(std::move(restore));
    if (dev_mode) window->setWindowTitle(QStringLiteral("Zephra [DEV]"));
    _show_main_window(window.get(), icon);
    return window;
}

QSystemTrayIcon* install_tray_and_dock(QApplication& app, MainWindow& window, const QIcon& branded, bool dev_mode) {
    _restore_mac_dock_policy();
    QSystemTrayIcon* tray = _install_tray(&app, &window, branded, dev_mode);
    if (tray) window.set_tray(tray);
    _install_mac_dock_activation(&app, &window, tray ? tray->contextMenu() : nullptr);
    if (platform::mac_extras_selected()) platform::mac_entries::schedule_restore_dock_activation_policy();
    return tray;
}

int run_app(int argc, char** argv) {
    diag::route_qt_messages();  // Qt's own messages take the program's one console path
    utils::keep_large_buffers_in_heap();
    const bool dev = _prepare_process();

    QApplication app(argc, argv);
    prepare_application(app);

    const SingleInstance inst = _acquire_single_instance(
        &app, _singleton_socket_address(_singleton_server_name(), paths::ROOT()), paths::ROOT() / "instance.lock");
    if (inst.refused_folder) {
        // Nothing of the user's goes into a folder another user holds.
        QMessageBox box(QMessageBox::Warning, QStringLiteral("Zephra"),
                        qtr("app.data_root_refused", {{"folder", paths::ROOT().string()}}), QMessageBox::Ok);
        box.exec();
        return 1;
    }
    if (!inst.is_primary) return 0;
    // Only the primary instance writes the data root: what an earlier run
    // left half-written can go now.
    leftovers::sweep_at_start();

    const QIcon branded = _resolve_branded_icon(dev);
    const QIcon icon = _app_window_icon(branded, dev);
    if (!icon.isNull()) QApplication::setWindowIcon(icon);

    i18n();  // the language manager reads the stored language on the GUI thread
    auth::install_net_token_hooks();  // back-end requests carry the session's token
    mcp::install_mcp_auth_hooks();
    install_click_markers();  // the GUI agent's click markers get their window
    install_time_stamp_window();  // clipboard claims on X11 carry the server's current time
    // The saved sign-in: what needs no network now (a usable token opens
    // the window in the chat); the refresh and the account lookup on a
    // thread of their own, so the window never waits for the network.
    auth::SessionRestore restore = auth::begin_session_restore();
    auth::activate_saved_session(restore);
    mcp::start_mcp_server();

    install_update_dialogs();
    const std::unique_ptr<MainWindow> window_owner = open_main_window(std::move(restore), icon, dev);
    MainWindow& window = *window_owner;

    if (inst.server) {
        QLocalServer* server = inst.server;
        QObject::connect(server, &QLocalServer::newConnection, &window, [server, &window] {
            if (QLocalSocket* c = server->nextPendingConnection()) {
                c->readAll();
                c->close();
                c->deleteLater();
            }
            _bring_main_window_to_front(&window);
        });
    }
    install_tray_and_dock(app, window, branded, dev);

    startup_update_check()(&window);
    return app.exec();
}

}  // namespace zephra::ui
