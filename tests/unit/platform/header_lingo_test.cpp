// The application-menu retitling through the stand-in AppKit menus, the
// title table, and the Window-menu shortcuts.
#include <gtest/gtest.h>

#include "app/platform/header_lingo.h"
#include "app/platform/mac/mac_api.h"
#include "app/platform/pane_shortcuts.h"

namespace zephra::platform {
namespace {

using namespace mac_api;
using header_lingo::_item_key;

TEST(HeaderLingo, TitleTable) {
    struct Row {
        const char* title;
        const char* key;  // nullptr: none
    } rows[] = {
        {"Hide Zephra", "menu.hide"},
        {"Quit Zephra", "menu.quit"},
        {"Hide Others", "menu.hide_others"},
        {"隐藏其他", "menu.hide_others"},
        {"Show All", "menu.show_all"},
        {"  Show All ", "menu.show_all"},
        {"显示全部", "menu.show_all"},
        {"Services", "menu.services"},
        {" Services", "menu.services"},
        {"服务", "menu.services"},
        {"服务 (更多)", nullptr},
        {"No Services", nullptr},
        {"No Services Apply", nullptr},
        {"Settings...", nullptr},
        {"Zephra Settings...", nullptr},
        {"隐藏 Zephra", nullptr},
        {"退出 Zephra", nullptr},
        {"", nullptr},
        {"   ", nullptr},
        {"Hide", nullptr},
        {"About Zephra", nullptr},
        {"hide zephra", nullptr},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.title);
        const auto key = _item_key(r.title);
        if (r.key)
            EXPECT_EQ(key, std::optional<std::string>(r.key));
        else
            EXPECT_EQ(key, std::nullopt);
    }
}

std::string fake_tr(const std::string& key) { return "<" + key + ">"; }

TEST(HeaderLingo, RetitlesRecognisedEntriesOnly) {
    standin_native_reset();
    standin_set_app_menu(true, true,
                         {std::string("About Zephra"), std::string("Settings..."), std::string("Services"),
                          std::string(" Services "), std::string("  Show All "), std::nullopt, std::string(""),
                          std::string("Hide Zephra"), std::string("Hide Others"), std::string("隐藏 Zephra"),
                          std::string("Quit Zephra")});
    header_lingo::retranslate_app_menu_with(fake_tr);
    EXPECT_EQ(standin_app_menu_title(), "<menu.app>");
    const std::vector<std::optional<std::string>> expected{
        std::string("About Zephra"),      std::string("Settings..."),          std::string("<menu.services>"),
        std::string(" Services "),        std::string("<menu.show_all>"),      std::nullopt,
        std::string(""),                  std::string("<menu.hide>"),          std::string("<menu.hide_others>"),
        std::string("隐藏 Zephra"),       std::string("<menu.quit>")};
    EXPECT_EQ(standin_app_menu_titles(), expected);
}

TEST(HeaderLingo, MissingMenusEndThePassBeforeAnyChange) {
    for (bool main_menu : {false, true}) {
        standin_native_reset();
        standin_set_app_menu(main_menu, false, {std::string("Hide Zephra")});
        header_lingo::retranslate_app_menu_with(fake_tr);
        EXPECT_EQ(standin_app_menu_title(), "Zephra");
        EXPECT_EQ(standin_app_menu_titles().front(), std::optional<std::string>("Hide Zephra"));
    }
    standin_native_reset();
    standin_set_app_menu(true, true, {std::string("Hide Zephra")});
    standin_missing_framework("AppKit", "no AppKit");
    header_lingo::retranslate_app_menu_with(fake_tr);
    EXPECT_EQ(standin_app_menu_title(), "Zephra");
}

TEST(HeaderLingo, OffMacOsTheRealMenuIsNeverTouched) {
    standin_native_reset();
    standin_set_app_menu(true, true, {std::string("Hide Zephra")});
    header_lingo::retranslate_zephra_app_menu();
    EXPECT_EQ(standin_app_menu_title(), "Zephra");
    EXPECT_TRUE(standin_native_calls().empty());
}

TEST(PaneShortcuts, SameThreeSequencesEveryTime) {
    for (int i = 0; i < 2; ++i) {
        const auto k = pane_shortcuts::window_menu_shortcuts();
        EXPECT_EQ(k.fill, QKeySequence(Qt::META | Qt::CTRL | Qt::Key_F));
        EXPECT_EQ(k.center, QKeySequence(Qt::META | Qt::CTRL | Qt::Key_C));
        EXPECT_EQ(k.enter_full_screen, QKeySequence(Qt::CTRL | Qt::Key_F));
        EXPECT_EQ(k.fill.toString(), "Meta+Ctrl+F");
    }
}

}  // namespace
}  // namespace zephra::platform
