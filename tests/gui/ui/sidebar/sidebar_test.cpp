// The sidebar's list rules and its identity header, which fetches the
// profile off the GUI thread and falls back to the session's identity.

#include <gtest/gtest.h>

#include <QLabel>
#include <QListWidget>
#include <QSignalSpy>
#include <QTest>

#include "app/data/paths.h"
#include "app/data/storage.h"
#include "app/i18n/i18n.h"
#include "ui/sidebar/sidebar.h"

#include <atomic>
#include <thread>

namespace zephra::ui {
namespace {

TEST(SidebarText, UntitledAndWhiteSpaceRules) {
    const std::vector<std::pair<std::string, bool>> untitled = {
        {"", true}, {"   ", true}, {"Untitled", true}, {" Untitled ", true}, {"未命名", false}, {"Notes", false}};
    for (const auto& [title, expected] : untitled) EXPECT_EQ(_is_untitled(title), expected) << title;
    EXPECT_EQ(sidebar_item_text("  a\n\tb   c "), "a b c");
    EXPECT_EQ(sidebar_item_text("\t "), "Untitled");
    set_language("zh");
    EXPECT_TRUE(_is_untitled("未命名"));
    EXPECT_EQ(sidebar_item_text(""), QString::fromUtf8("未命名"));
    set_language("en");
}

TEST(SidebarFilter, UntitledStaysUnderEveryFilterAndSelectionFollows) {
    paths::reload_for_tests();
    paths::set_current_user("tester", std::string("u-1"));
    ConversationStore store;
    auto teach = std::make_shared<Conversation>(std::nullopt, "Untitled", std::nullopt, std::nullopt, nullptr, "teach");
    auto task = std::make_shared<Conversation>(std::nullopt, "A task");
    auto blank = std::make_shared<Conversation>(std::nullopt, "  ");
    store.conversations = {teach, task, blank};
    account_profile_source() = [] { return AccountProfile{}; };
    Sidebar sb;
    QSignalSpy selected(&sb, &Sidebar::conversation_selected);
    sb.bind_store(&store);
    EXPECT_EQ(sb.list_widget->count(), 3);
    EXPECT_EQ(sb.current_id(), "");
    sb.select_conversation(QString::fromStdString(task->id));
    EXPECT_EQ(selected.count(), 1);
    sb.toggle_mode("task");  // task hidden: untitled ones stay
    EXPECT_EQ(sb.list_widget->count(), 2);
    EXPECT_EQ(sb.current_id(), "");
    sb.toggle_mode("task");
    EXPECT_EQ(sb.list_widget->count(), 3);
}

TEST(AccountHeader, ProfileArrivesOffTheGuiThreadAndFallsBackToTheSession) {
    paths::reload_for_tests();
    paths::set_current_user("tester", std::string("u-9"));
    std::atomic<bool> release{false};
    std::thread::id fetch_thread;
    account_profile_source() = [&]() -> AccountProfile {
        fetch_thread = std::this_thread::get_id();
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        throw std::runtime_error("back end down");
    };
    _AccountHeader header;
    // The window is not held up by the fetch: the session's name shows now.
    EXPECT_EQ(header.name_lbl->text(), "tester");
    EXPECT_EQ(header.avatar->text(), "T");
    QSignalSpy ready(&header, &_AccountHeader::profile_ready);
    release = true;
    QTRY_COMPARE(ready.count(), 1);
    EXPECT_NE(fetch_thread, std::this_thread::get_id());
    EXPECT_EQ(header.name_lbl->text(), "tester");

    account_profile_source() = [] { return AccountProfile{"", "", "x-42"}; };
    paths::clear_current_user();
    _AccountHeader by_id;
    QSignalSpy ready2(&by_id, &_AccountHeader::profile_ready);
    QTRY_COMPARE(ready2.count(), 1);
    EXPECT_EQ(by_id.name_lbl->text(), "x-42");
    EXPECT_EQ(by_id.avatar->text(), "X");
}

// The provider's display name is shown as text, in the label and its
// tooltip: markup in it loads nothing (an image naming a device would end
// every start).
TEST(AccountHeader, ANameThatLooksLikeMarkupShowsAsText) {
    paths::reload_for_tests();
    paths::clear_current_user();
    const std::string name = "<img src=\"/dev/zero\"><b>eve</b>";
    account_profile_source() = [name] { return AccountProfile{name, "", "u-1"}; };
    _AccountHeader header;
    QSignalSpy ready(&header, &_AccountHeader::profile_ready);
    QTRY_COMPARE(ready.count(), 1);
    EXPECT_EQ(header.name_lbl->textFormat(), Qt::PlainText);
    EXPECT_EQ(header.name_lbl->text().toStdString(), name);
    EXPECT_FALSE(header.name_lbl->toolTip().contains("<img"));
    EXPECT_TRUE(header.name_lbl->toolTip().contains("&lt;img"));
    header.resize(240, 60);
    (void)header.grab();
}

}  // namespace
}  // namespace zephra::ui
