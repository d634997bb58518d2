#include "ui/main_window.h"

#include "app/account/auth.h"
#include "app/chat/chat_session.h"
#include "app/chat/mcp_intake.h"
#include "app/data/paths.h"
#include "app/data/storage.h"
#include "app/data/user_options.h"
#include "app/i18n/i18n.h"
#include "ui/chat/chat_widget.h"
#include "ui/dialogs/rate_limit_dialog.h"
#include "app/platform/os_facts.h"
#include "app/platform/platform.h"
#include "app/diag/console.h"
#include "ui/dialogs/settings_dialog.h"
#include "ui/overlays/desk_control_overlay.h"
#include "ui/overlays/todo_overlay.h"
#include "ui/pages/login_page.h"
#include "ui/pages/mac_permissions_page.h"
#include "ui/platform/mac_menus.h"
#include "ui/platform_window.h"
#include "ui/sidebar/sidebar.h"
#include "ui/ui_services.h"

#include <QApplication>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QSignalBlocker>
#include <QListWidget>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QVBoxLayout>

#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <thread>

namespace zephra::ui {

namespace {

std::map<std::string, std::string> current_permissions() {
    std::map<std::string, std::string> m;
    for (const auto& p : ALL_PERMISSIONS) m[p] = permission_services().status(p);
    return m;
}

}  // namespace

MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent), dev_mode_(paths::DEV_MODE()) {
    setObjectName(QStringLiteral("main_window"));
    setWindowTitle(QStringLiteral("Zephra"));
    _size_to_screen();
    if (auth::is_logged_in())
        _maybe_show_permissions_then_app();
    else
        _show_login();
    _install_shortcuts();
}

// 1100 x 750 and at least 800 x 500, but never larger than the screen's
// free area: under a scale factor the window would otherwise open past the
// screen's edges with its send button out of reach.
void MainWindow::_size_to_screen() {
    QSize first(1100, 750);
    QSize least(800, 500);
    if (const QScreen* s = screen()) {
        const QSize room = s->availableGeometry().size();
        first = first.boundedTo(room);
        least = least.boundedTo(room);
    }
    setMinimumSize(least);
    resize(first);
}

MainWindow::~MainWindow() {
    // Widgets go before the stores they point at.
    delete takeCentralWidget();
    delete _retired_app.data();
}

void MainWindow::set_tray(QSystemTrayIcon* tray) { tray_ = tray; }

Sidebar* MainWindow::sidebar() const { return sidebar_.data(); }
ChatWidget* MainWindow::chat() const { return chat_.data(); }
TodoOverlay* MainWindow::todo_overlay() const { return todo_overlay_.data(); }
DeskControlOverlay* MainWindow::desk_control_overlay() const { return dc_overlay_.data(); }

LoginPage* MainWindow::login_page() const { return qobject_cast<LoginPage*>(page_); }

void MainWindow::set_page(QWidget* page) {
    page_ = page;
    QWidget* central = page;
    if (dev_mode_) {
        central = new QWidget;
        auto* col = new QVBoxLayout(central);
        col->setContentsMargins(0, 0, 0, 0);
        col->setSpacing(0);
        auto* banner = new QLabel(QStringLiteral("⚠  DEV MODE  —  测试环境，勿用于生产"), central);
        banner->setFixedHeight(26);
        banner->setAlignment(Qt::AlignCenter);
        banner->setStyleSheet(QStringLiteral("background: #E85D00; color: #FFFFFF;font-size: 12px; font-weight: "
                                             "700; letter-spacing: 0.5px;"));
        col->addWidget(banner);
        col->addWidget(page, 1);
    }
    // The application view is taken out first when a logout retires it, so
    // setting a page disposes only of pages that are done.
    setCentralWidget(central);
}

void MainWindow::_stop_login_if_shown() {
    if (auto* lp = login_page()) lp->stop_login();
}

void MainWindow::_show_login() {
    auto* page = new LoginPage;
    connect(page, &LoginPage::logged_in, this, [this] {
        ++session_epoch_;
        _maybe_show_permissions_then_app();
    });
    set_page(page);
}

void MainWindow::restore_session(auth::SessionRestore restore) {
    if (restore.start == auth::SessionRestore::Start::SignedOut) return;
    if (restore.start == auth::SessionRestore::Start::Refreshing)
        if (auto* lp = login_page()) lp->show_restoring(true);
    restore_pending_ = true;
    auto state = std::make_shared<auth::SessionRestore>(std::move(restore));
    QPointer<MainWindow> self(this);
    const unsigned epoch = session_epoch_;
    // A plain daemon thread (like the browser sign-in's): the refresh and the
    // account lookup are bounded by their time-outs, and a quit never waits
    // for them.
    std::thread([state, self, epoch] {
        try {
            auth::resolve_session_restore(*state);
        } catch (const std::exception& e) {
            diag::console_error_printf("[MainWindow] session restore failed: %s\n", e.what());
            state->usable = false;
        }
        QMetaObject::invokeMethod(
            qApp,
            [self, state, epoch] {
                if (self) self->_on_session_restored(*state, epoch);
            },
            Qt::QueuedConnection);
    }).detach();
}

void MainWindow::_on_session_restored(const auth::SessionRestore& r, unsigned epoch) {
    restore_pending_ = false;
    if (epoch != session_epoch_) return;  // the user signed in or out meanwhile
    if (!r.usable) {
        if (auto* lp = login_page()) lp->show_restoring(false);
        return;
    }
    const bool repaired = r.identity != auth::Identity{r.saved_username, r.saved_user_id};
    // A repair renames the account folder the running turns save into and
    // may change whose conversations the view shows: it waits until every
    // turn has ended the way it ends by itself, its notice shown and its
    // records saved where they were read from.
    if (repaired && chat_ && chat_->session()->has_running_turns()) {
        held_restore_ = r;
        restore_pending_ = true;
        return;
    }
    _apply_session_restore(r, repaired);
}

void MainWindow::_on_turns_ended() {
    if (!held_restore_ || !chat_ || chat_->session()->has_running_turns()) return;
    const auth::SessionRestore r = std::move(*held_restore_);
    held_restore_.reset();
    restore_pending_ = false;
    // A token refresh meanwhile settled the identity anew and activated it:
    // this older result would undo that.
    if (auth::get_access_token() != r.access_token) return;
    _apply_session_restore(r, true);
}

void MainWindow::_apply_session_restore(const auth::SessionRestore& r, bool repaired) {
    // A repair renames the account folder: a save still queued for the old
    // place would make it again.
    if (repaired) flush_conversation_writes();
    auth::finish_session_restore(r);
    if (repaired && app_view_) {
        // The view shows the saved identity's conversations. Moved along
        // with the account folder, they stay on show as they are (the draft,
        // the conversation on show, the notices); otherwise the repaired
        // user gets a view of their own, built as after a sign-in.
        if (_store_follows_account()) {
            if (sidebar_) sidebar_->header->reload();
        } else {
            _retire_app_view();
        }
    }
    if (!app_view_ && !qobject_cast<MacPermissionsPage*>(page_)) _maybe_show_permissions_then_app();
}

bool MainWindow::_store_follows_account() {
    if (!store_) return false;
    const std::filesystem::path now = current_conv_file();
    if (now == store_->file_path) return true;
    // The rename moves the whole folder or nothing: the old one gone means
    // the file is now where a store made now would read it.
    std::error_code ec;
    if (now.filename() != store_->file_path.filename()) return false;
    if (std::filesystem::exists(store_->file_path.parent_path(), ec) || ec) return false;
    if (!std::filesystem::is_directory(now.parent_path(), ec)) return false;
    store_->file_path = now;
    return true;
}

void MainWindow::_maybe_show_permissions_then_app() {
    if (!MacPermissionsPage::needs_to_show()) {
        _show_app();
        return;
    }
    _stop_login_if_shown();
    auto* page = new MacPermissionsPage;
    connect(page, &MacPermissionsPage::proceed, this, &MainWindow::_show_app);
    set_page(page);
}

void MainWindow::_show_app() {
    _stop_login_if_shown();
    try {
        store_ = std::make_unique<ConversationStore>();
    } catch (const std::exception& e) {
        diag::console_error_printf("[MainWindow] conversations could not be loaded: %s\n", e.what());
        QMessageBox::critical(this, QStringLiteral("Zephra"), QString::fromStdString(e.what()));
        return;
    }
    // Made inside the window, as its parts are made inside it: with the
    // application's style sheet set, a finished view moved into the window
    // would be restyled with everything it holds.
    auto* view = new QWidget(this);
    auto* col = new QVBoxLayout(view);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(0);
    auto* body = new QHBoxLayout;
    body->setContentsMargins(0, 0, 0, 0);
    body->setSpacing(0);
    auto* sidebar = new Sidebar(view);
    auto* chat = new ChatWidget(view);
    body->addWidget(sidebar);
    body->addWidget(chat, 1);
    col->addLayout(body, 1);
    sidebar_ = sidebar;
    chat_ = chat;
    app_view_ = view;

    connect(sidebar, &Sidebar::conversation_selected, this, &MainWindow::_on_conv_selected);
    connect(sidebar, &Sidebar::new_conversation, this, &MainWindow::_on_new_conv);
    connect(sidebar, &Sidebar::conversation_deleted, this, &MainWindow::_on_conv_deleted);
    connect(sidebar, &Sidebar::settings_requested, this, &MainWindow::_open_settings);
    connect(sidebar, &Sidebar::logout_requested, this, &MainWindow::_on_logout);
    connect(chat, &ChatWidget::title_changed, this, &MainWindow::_on_title_changed);
    // Outside tasks run in the chat's session; the window only shows them.
    connect(chat->session(), &ChatSession::mcp_task_opened, this, &MainWindow::_show_mcp_conversation);
    // Queued: applied once the session is done with the turn's end.
    connect(chat->session(), &ChatSession::turns_ended, this, &MainWindow::_on_turns_ended, Qt::QueuedConnection);
    chat->show_rate_limit_dialog = [this] { ui::show_rate_limit_dialog(this); };

    // The two floating windows are top-level: they go with the view.
    auto* todo = new TodoOverlay;
    auto* strip = new DeskControlOverlay;
    chat->set_todo_overlay(todo);
    chat->set_desk_control_overlay(strip);
    todo_overlay_ = todo;
    dc_overlay_ = strip;
    QPointer<TodoOverlay> todo_ref(todo);
    QPointer<DeskControlOverlay> strip_ref(strip);
    connect(view, &QObject::destroyed, [todo_ref, strip_ref] {
        delete todo_ref.data();
        delete strip_ref.data();
    });

    set_page(view);
    _init_conversations();
    _start_permission_watch();
    mcp_task_intake().set_session(chat->session());
    if (!bridge_connected_) {
        mcp_task_intake().connect_bridge();
        bridge_connected_ = true;
    }
}

void MainWindow::_init_conversations() {
    sidebar_->bind_store(store_.get());
    chat_->bind(store_.get());
    QPointer<MainWindow> self(this);
    QTimer::singleShot(0, this, [this, store = store_.get()] {
        if (store_.get() != store || !sidebar_) return;
        if (!store_->conversations.empty())
            sidebar_->select_conversation(QString::fromStdString(store_->conversations.front()->id));
        else
            _on_new_conv();
    });
}

void MainWindow::_on_conv_selected(const QString& conv_id) {
    if (!store_ || !chat_) return;
    if (auto conv = store_->get_conversation(conv_id.toStdString())) chat_->load_conversation(conv);
}

SaveFailed MainWindow::_store_failure_notice(const char* what, const char* key) {
    // Told later, once the writer thread found the save could not be
    // written: shown in the conversation on show then.
    QPointer<MainWindow> self(this);
    return [self, what, key](const std::string& error) {
        diag::console_error_printf("[MainWindow] %s not saved: %s\n", what, error.c_str());
        if (self && self->chat_) self->chat_->add_notice(qtr(key, {{"err", error}}), true);
    };
}

void MainWindow::_on_new_conv() {
    if (!store_ || !sidebar_) return;
    std::shared_ptr<Conversation> conv;
    std::optional<QString> failure;
    if (!store_->conversations.empty() && store_->conversations.front()->messages.empty()) {
        conv = store_->conversations.front();
    } else {
        try {
            conv = store_->create_conversation("Untitled", "task",
                                               _store_failure_notice("new conversation", "store.create_failed"));
        } catch (const std::exception& e) {
            diag::console_error_printf("[MainWindow] new conversation not saved: %s\n", e.what());
            failure = qtr("store.create_failed", {{"err", e.what()}});
            if (store_->conversations.empty()) {
                if (chat_) chat_->add_notice(*failure, true);
                return;
            }
            conv = store_->conversations.front();
        }
    }
    sidebar_->refresh();
    sidebar_->select_conversation(QString::fromStdString(conv->id));
    chat_->clear_for_new(conv);
    if (failure) chat_->add_notice(*failure, true);
}

void MainWindow::_on_conv_deleted(const QString& conv_id) {
    if (!store_ || !sidebar_) return;
    // Its turn may still be driving the desktop or a shell: stop it first.
    chat_->stop_conversation(conv_id);
    std::optional<QString> failure;
    try {
        store_->delete_conversation(conv_id.toStdString(), _store_failure_notice("delete", "store.delete_failed"));
    } catch (const std::exception& e) {
        diag::console_error_printf("[MainWindow] delete not saved: %s\n", e.what());
        failure = qtr("store.delete_failed", {{"err", e.what()}});
    }
    sidebar_->refresh();
    if (!store_->conversations.empty())
        sidebar_->select_conversation(QString::fromStdString(store_->conversations.front()->id));
    else
        _on_new_conv();
    // Shown in the conversation on show now, so the user sees it.
    if (failure && chat_) chat_->add_notice(*failure, true);
}

void MainWindow::_on_title_changed(const QString& conv_id, const QString& title) {
    if (!store_ || !sidebar_) return;
    std::optional<QString> failure;
    try {
        store_->update_title(conv_id.toStdString(), title.toStdString(),
                             _store_failure_notice("title", "store.title_failed"));
    } catch (const std::exception& e) {
        diag::console_error_printf("[MainWindow] title not saved: %s\n", e.what());
        failure = qtr("store.title_failed", {{"err", e.what()}});
    }
    // A send that finishes after the user moved on retitles a conversation
    // that is not on show: the list keeps the one the user is looking at.
    const QString shown = chat_ ? chat_->current_id() : QString();
    sidebar_->refresh();
    if (shown.isEmpty() || shown == conv_id) {
        sidebar_->select_conversation(conv_id);
    } else {
        const QSignalBlocker quiet(sidebar_->list_widget);
        sidebar_->select_conversation(shown);
    }
    if (failure && chat_) chat_->add_notice(*failure, true);
}

void MainWindow::_open_settings() {
    SettingsDialog dlg(this);
    dlg.exec();
}

void MainWindow::_on_logout() {
    ++session_epoch_;
    if (held_restore_) {
        held_restore_.reset();
        restore_pending_ = false;
    }
    _retire_app_view();
    auth::logout();
    _show_login();
}

void MainWindow::_retire_app_view() {
    set_desk_control_close_guard(false);
    if (chat_ && mcp_task_intake().session() == chat_->session()) mcp_task_intake().set_session(nullptr);
    if (chat_) chat_->shutdown_workers();
    if (todo_overlay_) todo_overlay_->hide();
    if (dc_overlay_) dc_overlay_->hide();
    if (app_view_) {
        QWidget* central = takeCentralWidget();
        // In dev mode the view sits inside the banner wrapper.
        if (central != app_view_) {
            app_view_->setParent(nullptr);
            delete central;
        }
        app_view_->hide();
        delete _retired_app.data();
        _retired_app = app_view_;
        retired_store_ = std::move(store_);
        // The next sign-in may read the same file, and the user may leave.
        retired_store_->flush();
    }
    app_view_ = nullptr;
    page_ = nullptr;
    sidebar_ = nullptr;
    chat_ = nullptr;
    todo_overlay_ = nullptr;
    dc_overlay_ = nullptr;
    store_.reset();
}

void MainWindow::set_desk_control_close_guard(bool guarded) {
    if (guarded == _dc_close_guarded) return;
    _dc_close_guarded = guarded;
    // macOS also hides the title bar's close button meanwhile.
    PlatformWindow window(windowHandle());
    platform::set_pane_shutter_button_enabled(window.handle(), !guarded);
}

void MainWindow::closeEvent(QCloseEvent* event) {
    if (_dc_close_guarded && !_really_quit) {
        event->ignore();
        return;
    }
    if (tray_ && !_really_quit) {
        event->ignore();
        hide();
        _maybe_show_tray_hint();
        return;
    }
    event->accept();
    // The process ends without destructors: the last save is written first.
    flush_conversation_writes();
    process_exit()(0);
}

void MainWindow::_maybe_show_tray_hint() {
    const auto file = paths::SETTINGS_FILE();
    const Json data = user_options::read_all_from(file);
    if (data.contains("tray_hint_shown") && utils::json_truthy(data["tray_hint_shown"])) return;
    if (tray_) tray_->showMessage(QStringLiteral("Zephra"), qtr("tray.minimized_hint"), QSystemTrayIcon::Information,
                                  3000);
    user_options::set_value_in(file, "tray_hint_shown", true);
}

void MainWindow::_on_mcp_task(const QString& task, const QString& context, zephra::mcp::TaskSlotPtr slot) {
    // The intake runs it in the session of this window's application view,
    // or refuses it when there is none.
    mcp_task_intake()._on_mcp_task(task, context, std::move(slot));
}

void MainWindow::_show_mcp_conversation(const std::shared_ptr<Conversation>& conv) {
    _bring_forward();
    if (!sidebar_ || !chat_) return;
    sidebar_->refresh();
    sidebar_->select_conversation(QString::fromStdString(conv->id));
    chat_->clear_for_new(conv);
}

void MainWindow::_bring_forward() {
    if (isMinimized())
        showNormal();
    else
        show();
    raise();
    activateWindow();
}

void MainWindow::_install_shortcuts() {
    if constexpr (platform::kIsMacOs) {
        // The Window menu carries Fill and Enter Full Screen there.
        new MacMenus(this, [this] {
            _really_quit = true;
            close();
        });
        return;
    }
    auto* fs = new QShortcut(QKeySequence::FullScreen, this);
    fs->setContext(Qt::WindowShortcut);
    connect(fs, &QShortcut::activated, this, &MainWindow::_toggle_fill_screen);
}

void MainWindow::_toggle_fill_screen() {
    if (isHidden() || isMinimized()) {
        showNormal();
        return;
    }
    if (isFullScreen() || isMaximized()) {
        showNormal();
        return;
    }
    showMaximized();
}

void MainWindow::_start_permission_watch() {
    if (perm_timer_ || !permission_services().is_macos()) return;
    auto last = std::make_shared<std::map<std::string, std::string>>(current_permissions());
    perm_timer_ = new QTimer(this);
    perm_timer_->setInterval(5000);
    connect(perm_timer_, &QTimer::timeout, this, [this, last] {
        for (const auto& p : ALL_PERMISSIONS) {
            const std::string now = permission_services().status(p);
            if ((*last)[p] == "granted" && now != "granted") {
                static const std::map<std::string, QString> titles = {
                    {"screen_recording", QStringLiteral("屏幕录制权限被关闭")},
                    {"accessibility", QStringLiteral("辅助功能权限被关闭")},
                    {"input_monitoring", QStringLiteral("输入监控权限被关闭")}};
                const auto it = titles.find(p);
                const QString title = it != titles.end() ? it->second : QStringLiteral("权限变化");
                QMessageBox box(QMessageBox::Warning, title, title + QStringLiteral("。相关功能将不可用。"),
                                QMessageBox::NoButton, this);
                auto* open = box.addButton(QStringLiteral("打开系统设置"), QMessageBox::AcceptRole);
                box.addButton(QStringLiteral("稍后"), QMessageBox::RejectRole);
                box.exec();
                if (box.clickedButton() == open) permission_services().open_settings(p);
            }
            (*last)[p] = now;
        }
    });
    perm_timer_->start();
}

}  // namespace zephra::ui
