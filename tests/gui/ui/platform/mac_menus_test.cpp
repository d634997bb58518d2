// The macOS menus of the main window on a real X server: the Window menu's
// entries in order with their shortcuts, entries that act on the window,
// the Quit entry, and retitling on a language change.
#include <gtest/gtest.h>

#include <QAction>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QScreen>
#include <QTest>
#include <QWindow>

#include "app/i18n/i18n.h"
#include "ui/platform/mac_menus.h"

namespace zephra::ui {
namespace {

TEST(MacMenus, WindowMenuEntriesAndShortcuts) {
    QMainWindow window;
    int quits = 0;
    MacMenus menus(&window, [&] { ++quits; });
    ASSERT_TRUE(menus.window_menu());
    EXPECT_EQ(menus.window_menu()->title(), "Window");
    QStringList texts;
    QStringList keys;
    for (QAction* a : menus.window_menu()->actions()) {
        texts << a->text();
        keys << a->shortcut().toString();
    }
    EXPECT_EQ(texts, (QStringList{"Minimize", "Zoom", "Fill", "Center", "Enter Full Screen"}));
    EXPECT_EQ(keys, (QStringList{"Ctrl+M", "", "Meta+Ctrl+F", "Meta+Ctrl+C", "Ctrl+F"}));
    EXPECT_EQ(menus.quit_action()->menuRole(), QAction::QuitRole);
    EXPECT_EQ(menus.quit_action()->text(), "Quit Zephra");
    EXPECT_TRUE(window.actions().contains(menus.quit_action()));
    menus.quit_action()->trigger();
    EXPECT_EQ(quits, 1);
}

TEST(MacMenus, EntriesActOnTheWindow) {
    QMainWindow window;
    window.resize(400, 300);
    MacMenus menus(&window, [] {});
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    // The states the actions ask of the window system (no window manager
    // runs under the test server to confirm them).
    QWindow* handle = window.windowHandle();
    menus.zoom_action()->trigger();
    EXPECT_TRUE(handle->windowStates() & Qt::WindowMaximized);
    menus.zoom_action()->trigger();
    EXPECT_FALSE(handle->windowStates() & Qt::WindowMaximized);
    menus.full_screen_action()->trigger();
    EXPECT_TRUE(handle->windowStates() & Qt::WindowFullScreen);
    menus.full_screen_action()->trigger();
    EXPECT_FALSE(handle->windowStates() & Qt::WindowFullScreen);
    menus.fill_action()->trigger();
    EXPECT_EQ(handle->geometry(), handle->screen()->availableGeometry());
    menus.minimize_action()->trigger();
    EXPECT_TRUE(handle->windowStates() & Qt::WindowMinimized);
}

TEST(MacMenus, LanguageChangeRetitlesEverything) {
    QMainWindow window;
    MacMenus menus(&window, [] {});
    i18n().set_language("zh");
    EXPECT_EQ(menus.window_menu()->title(), QString::fromUtf8("窗口"));
    EXPECT_EQ(menus.minimize_action()->text(), QString::fromUtf8("最小化"));
    EXPECT_EQ(menus.full_screen_action()->text(), QString::fromUtf8("进入全屏幕"));
    EXPECT_EQ(menus.quit_action()->text(), QString::fromUtf8("退出 Zephra"));
    EXPECT_EQ(menus.fill_action()->shortcut().toString(), "Meta+Ctrl+F");
    i18n().set_language("en");
    EXPECT_EQ(menus.center_action()->text(), "Center");
}

}  // namespace
}  // namespace zephra::ui
