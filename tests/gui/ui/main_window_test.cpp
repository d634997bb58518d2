// The main window's page flow and conversation handling on a real X server:
// sign-in page first, the application view for a signed-in user with a
// store of 200 conversations, logout back to sign-in, closing with and
// without a tray, and outside tasks refused before sign-in.

#include <gtest/gtest.h>

#include <QApplication>
#include <QListWidget>
#include <QPushButton>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QTest>

#include "app/account/auth.h"
#include "app/data/paths.h"
#include "app/data/storage.h"
#include "app/data/user_options.h"
#include "app/i18n/i18n.h"
#include "app/mcp/bridge.h"
#include "app/data/crypto.h"
#include "support/event_wait.h"
#include "support/slow_disk.h"
#include "support/temp_home.h"
#include "ui/chat/chat_widget.h"
#include "ui/chat/message_widget.h"
#include "ui/dialogs/settings_dialog.h"
#include "ui/main_window.h"
#include "ui/pages/login_page.h"
#include "ui/sidebar/sidebar.h"
#include "ui/ui_services.h"

#include <QComboBox>

#include <chrono>
#include <thread>

namespace zephra::ui {
namespace {

struct MainWindowTest : ::testing::Test {
    std::vector<int> exits;

    void SetUp() override {
        paths::reload_for_tests();
        auth::reset_auth_hooks();
        auth::auth_hooks().stop_mcp_server = [] {};
        auth::auth_hooks().start_mcp_server = [] {};
        account_profile_source() = [] { return AccountProfile{"tester", "", "u-1"}; };
        process_exit() = [this](int code) { exits.push_back(code); };
    }

    static void sign_in_with(int conversations) {
        paths::set_current_user("tester", std::string("u-1"));
        ConversationStore store;
        for (int i = 0; i < conversations; ++i) {
            auto c = std::make_shared<Conversation>(std::nullopt, "Conversation " + std::to_string(i));
            c->messages = Json::array({Json{{"role", "user"}, {"content", "hello " + std::to_string(i)}}});
            if (i % 3 == 0) c->mode = "teach";
            store.conversations.push_back(c);
        }
        store.save();
    }

    static void settle() {
        for (int i = 0; i < 5; ++i) QApplication::processEvents();
    }
};

TEST_F(MainWindowTest, FirstLaunchShowsSignInPage) {
    MainWindow w;
    w.show();
    EXPECT_NE(w.login_page(), nullptr);
    EXPECT_EQ(w.store(), nullptr);
    EXPECT_EQ(w.windowTitle(), "Zephra");
    EXPECT_EQ(w.size(), QSize(1100, 750));
}

TEST_F(MainWindowTest, NewSelectFilterDeleteOnTwoHundredConversations) {
    sign_in_with(200);
    MainWindow w;
    w.show();
    settle();
    ASSERT_NE(w.store(), nullptr);
    ASSERT_EQ(w.store()->conversations.size(), 200u);
    Sidebar* sb = w.sidebar();
    EXPECT_EQ(sb->list_widget->count(), 200);
    // The newest is selected and shown after the first paint.
    EXPECT_EQ(sb->current_id().toStdString(), w.store()->conversations.front()->id);
    EXPECT_EQ(w.chat()->current_id(), sb->current_id());

    // Selecting by click shows that conversation.
    QListWidgetItem* item = sb->list_widget->item(7);
    sb->list_widget->setCurrentItem(item);
    EXPECT_EQ(w.chat()->current_id(), item->data(Qt::UserRole).toString());

    // New Chat twice makes one empty conversation.
    QTest::mouseClick(sb->new_btn, Qt::LeftButton);
    QTest::mouseClick(sb->new_btn, Qt::LeftButton);
    ASSERT_EQ(w.store()->conversations.size(), 201u);
    const QString fresh = QString::fromStdString(w.store()->conversations.front()->id);
    EXPECT_EQ(sb->current_id(), fresh);
    EXPECT_EQ(sb->list_widget->item(0)->text(), "Untitled");

    // Only teach: 67 teach conversations plus the untitled one stay.
    sb->toggle_mode("task");
    EXPECT_EQ(sb->list_widget->count(), 68);
    sb->toggle_mode("teach");  // would leave nothing shown: ignored
    EXPECT_EQ(sb->list_widget->count(), 68);
    sb->toggle_mode("task");
    EXPECT_EQ(sb->list_widget->count(), 201);

    // Deleting a non-current conversation removes it and reselects the newest.
    const QString victim = sb->list_widget->item(3)->data(Qt::UserRole).toString();
    sb->request_delete(victim);
    EXPECT_EQ(w.store()->conversations.size(), 200u);
    EXPECT_EQ(w.store()->get_conversation(victim.toStdString()), nullptr);
    EXPECT_EQ(sb->current_id(), fresh);

    // The deletion reached the disk.
    ConversationStore reread;
    EXPECT_EQ(reread.conversations.size(), 200u);
}

TEST_F(MainWindowTest, DeletingTheLastConversationMakesANewOne) {
    sign_in_with(1);
    MainWindow w;
    w.show();
    settle();
    const QString only = w.sidebar()->current_id();
    w.sidebar()->request_delete(only);
    ASSERT_EQ(w.store()->conversations.size(), 1u);
    EXPECT_NE(QString::fromStdString(w.store()->conversations.front()->id), only);
    EXPECT_EQ(w.sidebar()->current_id().toStdString(), w.store()->conversations.front()->id);
}

TEST_F(MainWindowTest, LogoutReturnsToSignInAndStopsTheServer) {
    int stops = 0;
    auth::auth_hooks().stop_mcp_server = [&] { ++stops; };
    sign_in_with(3);
    MainWindow w;
    w.show();
    settle();
    QPointer<Sidebar> old_sidebar = w.sidebar();
    w._on_logout();
    EXPECT_NE(w.login_page(), nullptr);
    EXPECT_EQ(w.store(), nullptr);
    EXPECT_FALSE(auth::is_logged_in());
    EXPECT_EQ(stops, 1);
    // The old view is kept hidden, not destroyed.
    ASSERT_TRUE(old_sidebar);
    EXPECT_FALSE(old_sidebar->isVisible());
}

TEST_F(MainWindowTest, ClosingWithoutTrayQuitsWithTrayHidesAndGuardRefuses) {
    MainWindow w;
    w.show();
    w.set_desk_control_close_guard(true);
    w.close();
    EXPECT_TRUE(w.isVisible());
    EXPECT_TRUE(exits.empty());
    w.set_desk_control_close_guard(false);

    w.close();
    EXPECT_EQ(exits, std::vector<int>{0});

    exits.clear();
    w.show();
    QSystemTrayIcon tray;
    w.set_tray(&tray);
    w.close();
    EXPECT_FALSE(w.isVisible());
    EXPECT_TRUE(exits.empty());
    // The hint is recorded once.
    const Json settings = user_options::read_all_from(paths::SETTINGS_FILE());
    EXPECT_EQ(settings.value("tray_hint_shown", false), true);

    w._really_quit = true;
    w.close();
    EXPECT_EQ(exits, std::vector<int>{0});
}

// The writer thread holds a save when the user quits or logs out: the
// quit (which ends the process without destructors) and the logout wait for
// it, so the file holds the last change.
TEST_F(MainWindowTest, QuitAndLogoutWriteTheLastSaveFirst) {
    for (const bool quit : {true, false}) {
        SCOPED_TRACE(quit ? "quit" : "logout");
        sign_in_with(2);
        MainWindow w;
        w.show();
        settle();
        ConversationStore* store = w.store();
        ASSERT_NE(store, nullptr);
        const auto file = store->file_path;  // a logout clears the account
        const std::string renamed = quit ? "renamed before the quit" : "renamed before the logout";
        std::string on_disk_at_exit;
        process_exit() = [&](int code) {
            exits.push_back(code);
            on_disk_at_exit = test::read_file(file);
        };
        auto disk = std::make_unique<test::SlowDiskGate>();
        store->conversations.front()->title = renamed;
        store->save();
        std::thread release([&] {
            disk->wait_entered(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            disk->open();
        });
        if (quit) {
            w.close();
            ASSERT_EQ(exits, std::vector<int>{0});
        } else {
            w._on_logout();
            on_disk_at_exit = test::read_file(file);
        }
        release.join();
        disk.reset();
        const auto plain = decrypt(on_disk_at_exit);
        ASSERT_TRUE(plain);
        EXPECT_EQ(Json::parse(*plain)[0]["title"], renamed);
        exits.clear();
        auth::auth_hooks().stop_mcp_server = [] {};
    }
}

// A deletion the writer thread could not write shows its notice in the
// conversation on show once the failure comes back, as a refused one does.
TEST_F(MainWindowTest, ADeletionThatCouldNotBeWrittenShowsItsNotice) {
    sign_in_with(3);
    MainWindow w;
    w.show();
    settle();
    // The account folder turns into a file: no save can make it again.
    const auto folder = paths::conversations_file().parent_path();
    std::filesystem::rename(folder, folder.string() + ".moved");
    test::write_file(folder, "not a folder");
    const QString victim = QString::fromStdString(w.store()->conversations.back()->id);
    w.sidebar()->request_delete(victim);
    EXPECT_EQ(w.store()->conversations.size(), 2u);  // the list keeps the change
    auto notices = [&] {
        QStringList out;
        for (QWidget* row : w.chat()->message_rows())
            if (auto* n = qobject_cast<SystemMessage*>(row)) out << n->label()->text();
        return out;
    };
    ASSERT_TRUE(test::wait_until([&] { return !notices().isEmpty(); }, 10000));
    EXPECT_TRUE(notices()[0].startsWith("The deletion could not be saved: cannot create folder '" +
                                        QString::fromStdString(folder.string()) + "': "))
        << notices()[0].toStdString();
    std::filesystem::remove(folder);
    std::filesystem::rename(folder.string() + ".moved", folder);
}

TEST_F(MainWindowTest, OutsideTaskBeforeSignInIsRefused) {
    MainWindow w;
    auto slot = std::make_shared<mcp::TaskSlot>();
    w._on_mcp_task("open the calculator", "", slot);
    ASSERT_TRUE(slot->done());
    EXPECT_EQ(*slot->result(),
              mcp::_error_result("Not logged in. Please open Zephra, log in, then retry the task."));
}

TEST_F(MainWindowTest, SettingsDialogSwitchesTheVisibleLanguageAtOnce) {
    sign_in_with(2);
    MainWindow w;
    w.show();
    settle();
    ASSERT_EQ(w.sidebar()->new_btn->text(), "  New Chat");
    SettingsDialog dlg(&w);
    dlg.language_box->setCurrentIndex(dlg.language_box->findData("zh"));
    dlg.accept();
    EXPECT_EQ(w.sidebar()->new_btn->text(), QStringLiteral("  ") + QString::fromUtf8("新对话"));
    EXPECT_EQ(current_language(), "zh");
    set_language("en");
}

}  // namespace
}  // namespace zephra::ui
