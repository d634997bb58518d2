#pragma once

// The program's one top-level window. It shows one page at a time: the
// sign-in page while nobody is signed in, on macOS the permission page while
// a required permission is missing, then the application view (sidebar and
// chat). It owns the user's conversation store while the view exists, takes
// tasks from the MCP bridge, and decides what closing means (hide to the
// tray, refuse while the agent operates the desktop, or quit).

#include "app/account/auth.h"
#include "app/mcp/bridge.h"

#include <QMainWindow>
#include <QPointer>

#include <memory>
#include <optional>

class QSystemTrayIcon;
class QTimer;

#include <functional>
#include <string>

namespace zephra {
class ConversationStore;
struct Conversation;
using SaveFailed = std::function<void(const std::string& error)>;
}

namespace zephra::ui {

class ChatWidget;
class DeskControlOverlay;
class LoginPage;
class Sidebar;
class TodoOverlay;

class MainWindow final : public QMainWindow {
    Q_OBJECT
public:
    explicit MainWindow(QWidget* parent = nullptr);
    ~MainWindow() override;

    void set_tray(QSystemTrayIcon* tray);
    QSystemTrayIcon* tray() const { return tray_; }
    // True: the next close ends the process.
    bool _really_quit = false;
    bool close_guarded() const { return _dc_close_guarded; }

    // The parts on show (null when absent).
    ConversationStore* store() const { return store_.get(); }
    Sidebar* sidebar() const;
    ChatWidget* chat() const;
    TodoOverlay* todo_overlay() const;
    DeskControlOverlay* desk_control_overlay() const;
    LoginPage* login_page() const;
    QWidget* page() const { return page_; }

    void _maybe_show_tray_hint();

    // Finishes the start-up restore of the saved sign-in: the network part
    // runs on a thread of its own and its result comes back queued to the
    // GUI thread. While a refresh is needed the sign-in page shows its busy
    // look. A lookup that repairs the identity (another id or name than the
    // saved one) never stops a running turn: the repair waits until every
    // turn of the view has ended on its own, then renames the account
    // folder; the view stays when its conversations moved along (its store
    // follows them), else a view of the repaired user's conversations is
    // built. A sign-in or logout meanwhile wins, and so does a token refresh
    // while the repair waits: the late result is dropped.
    void restore_session(auth::SessionRestore restore);
    bool session_restore_pending() const { return restore_pending_; }

public slots:
    // The chat area turns it on while a turn operates the desktop.
    void set_desk_control_close_guard(bool guarded);
    void _on_mcp_task(const QString& task, const QString& context, zephra::mcp::TaskSlotPtr slot);
    void _on_logout();
    void _on_new_conv();
    void _on_conv_deleted(const QString& conv_id);
    void _open_settings();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void set_page(QWidget* page);
    void _show_login();
    void _maybe_show_permissions_then_app();
    void _show_app();
    void _init_conversations();
    void _on_conv_selected(const QString& conv_id);
    void _on_title_changed(const QString& conv_id, const QString& title);
    // An outside task made its conversation: bring the window forward and
    // show it.
    void _show_mcp_conversation(const std::shared_ptr<Conversation>& conv);
    void _stop_login_if_shown();
    void _install_shortcuts();
    void _size_to_screen();
    void _toggle_fill_screen();
    void _start_permission_watch();
    void _bring_forward();
    void _retire_app_view();
    // What a failed save of the store shows: a console line and, in the
    // conversation on show, the notice `key`.
    SaveFailed _store_failure_notice(const char* what, const char* key);
    void _on_session_restored(const auth::SessionRestore& restore, unsigned epoch);
    void _apply_session_restore(const auth::SessionRestore& restore, bool repaired);
    // The view's turns all ended: a repair waiting for that is applied.
    void _on_turns_ended();
    // After a repair: true when the store on show holds the signed-in
    // account's conversations, pointing it at their new place when the
    // account folder was renamed.
    bool _store_follows_account();

    bool dev_mode_ = false;
    std::unique_ptr<ConversationStore> store_;
    QPointer<Sidebar> sidebar_;
    QPointer<ChatWidget> chat_;
    QPointer<TodoOverlay> todo_overlay_;
    QPointer<DeskControlOverlay> dc_overlay_;
    QWidget* page_ = nullptr;
    QPointer<QWidget> app_view_;
    // The view and store a logout took out: kept hidden (not destroyed) so
    // workers still finishing find their receivers.
    QPointer<QWidget> _retired_app;
    std::unique_ptr<ConversationStore> retired_store_;
    QSystemTrayIcon* tray_ = nullptr;
    bool _dc_close_guarded = false;
    bool bridge_connected_ = false;
    QTimer* perm_timer_ = nullptr;
    // Bumped by every sign-in and logout of the user: a restore result of an
    // older epoch is dropped.
    unsigned session_epoch_ = 0;
    bool restore_pending_ = false;
    // A repairing restore result waiting for the view's running turns.
    std::optional<auth::SessionRestore> held_restore_;
};

}  // namespace zephra::ui
