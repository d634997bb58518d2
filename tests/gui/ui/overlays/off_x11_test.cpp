// The floating windows off X11: on Qt's Wayland platform, whose compositor
// composes every window, the desktop-control strip shows its whole fade, a
// rounded menu and the checklist panel are translucent, and no mask cuts
// their shape. The cases run as a child of the test process on a headless
// Weston of their own.
#include <gtest/gtest.h>

#include <QApplication>
#include <QGuiApplication>
#include <QTest>

#include <cstdlib>

#include "app/platform/compositing.h"
#include "support/event_wait.h"
#include "support/wayland_desktop.h"
#include "ui/app_entry.h"
#include "ui/overlays/desk_control_overlay.h"
#include "ui/overlays/todo_overlay.h"
#include "ui/style/menu_utils.h"
#include "ui/style/styles.h"

namespace zephra::ui {
namespace {

constexpr const char* kOnWayland = "ZEPHRA_TEST_ON_WAYLAND";

TEST(OffX11Child, FloatingWindowsAreTranslucent) {
    if (!std::getenv(kOnWayland)) GTEST_SKIP() << "runs as the child of OffX11.FloatingWindowsAreTranslucentOnWayland";
    ASSERT_EQ(QGuiApplication::platformName(), "wayland");
    prepare_application(*qApp);
    EXPECT_TRUE(platform::compositing_active());

    DeskControlOverlay strip;
    strip.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&strip));
    EXPECT_TRUE(strip.translucent());
    EXPECT_TRUE(strip.mask().isEmpty());

    QWidget host;
    host.resize(400, 300);
    host.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
    RoundedPopupMenu* menu = popup_menu(&host);
    apply_popup_menu_style(menu, MODE_MENU_QSS);
    menu->addAction("Teach");
    menu->addAction("Task");
    menu->popup(host.mapToGlobal(QPoint(40, 40)));
    ASSERT_TRUE(test::wait_until([&] { return menu->isVisible(); }, 3000));
    EXPECT_TRUE(menu->testAttribute(Qt::WA_TranslucentBackground));
    EXPECT_TRUE(menu->mask().isEmpty());
    menu->close();

    TodoOverlay panel;
    panel.activate();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel));
    EXPECT_TRUE(panel.translucent());
    EXPECT_TRUE(panel.mask().isEmpty());
}

TEST(OffX11, FloatingWindowsAreTranslucentOnWayland) {
    test::WaylandDesktop desktop;
    ASSERT_TRUE(desktop.ok()) << desktop.error();
    const auto run = desktop.run_self("OffX11Child.*", kOnWayland);
    EXPECT_EQ(run.exit_code, 0) << run.output;
    EXPECT_NE(run.output.find("[  PASSED  ] 1 test"), std::string::npos) << run.output;
}

}  // namespace
}  // namespace zephra::ui
