#pragma once

// The left column of the application view: the account header with its
// menu, New Chat, the "Recent" bar with the task/teach filter, and the list of
// the user's conversations, newest first. The sidebar only shows and reports;
// the main window binds it to the store and tells it what to select.

#include <QFrame>
#include <QIcon>
#include <QPointer>
#include <QString>

#include <functional>
#include <set>
#include <string>

class QLabel;
class QListWidget;
class QListWidgetItem;
class QMenu;
class QPushButton;

namespace zephra {
class ConversationStore;
}

namespace zephra::ui {

class GhostIconButton;

// The identity shown in the header.
struct AccountProfile {
    std::string username;
    std::string email;
    std::string user_id;
};

// Where the header gets the profile; runs on a background thread. Tests
// replace it; the default asks the back end and falls back to the session.
std::function<AccountProfile()>& account_profile_source();

class _AccountHeader final : public QFrame {
    Q_OBJECT
public:
    explicit _AccountHeader(QWidget* parent = nullptr);

    QLabel* avatar = nullptr;
    QLabel* name_lbl = nullptr;
    QLabel* plan_lbl = nullptr;
    GhostIconButton* settings_btn = nullptr;

    void retranslate();
    // Shows the session's identity again and asks the profile source anew
    // (the signed-in identity changed under the view).
    void reload();
    const AccountProfile& profile() const { return profile_; }
    bool profile_loaded() const { return loaded_; }

signals:
    void settings_requested();
    void logout_requested();
    void profile_ready();

private:
    void _load_account_profile();
    void _apply_profile(const AccountProfile& p);
    void _open_account_menu();
    void _open_document_code_dialog();

    AccountProfile profile_;
    bool loaded_ = false;
    unsigned fetch_ = 0;  // the latest profile fetch; earlier answers are dropped
};

class Sidebar final : public QFrame {
    Q_OBJECT
public:
    explicit Sidebar(QWidget* parent = nullptr);

    _AccountHeader* header = nullptr;
    GhostIconButton* settings_btn = nullptr;
    QPushButton* new_btn = nullptr;
    QFrame* section_bar = nullptr;
    QLabel* section_label = nullptr;
    GhostIconButton* filter_btn = nullptr;
    QListWidget* list_widget = nullptr;

    void bind_store(ConversationStore* store);
    void refresh();
    void select_conversation(const QString& conv_id);
    // The id of the current item, or "".
    QString current_id() const;

    const std::set<std::string>& shown_modes() const { return shown_modes_; }
    // The filter menu's choice, as if picked from the menu.
    void toggle_mode(const std::string& mode);
    // The delete entry of an item's menu, as if chosen.
    void request_delete(const QString& conv_id) { emit conversation_deleted(conv_id); }

signals:
    void conversation_selected(const QString& conv_id);
    void new_conversation();
    void conversation_deleted(const QString& conv_id);
    void settings_requested();
    void logout_requested();

private:
    void retranslate();
    void _open_filter_menu();
    void _open_item_menu(const QPoint& pos);

    ConversationStore* store_ = nullptr;
    std::set<std::string> shown_modes_{"task", "teach"};
};

// True when the title counts as untitled (blank, "Untitled", or the
// translated untitled text).
bool _is_untitled(const std::string& title);
// The list text of a title: untitled text for a blank title, white space
// runs collapsed, ends trimmed.
QString sidebar_item_text(const std::string& title);
// An icon from the "icons" folder of the interface assets, cached by name.
QIcon sidebar_icon(const QString& file_name);

}  // namespace zephra::ui
