// The main-window arrangement actions on the toolkit path (Linux), on a real
// X server.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QWindow>

#include <chrono>

#include "app/platform/pane_shutter.h"
#include "app/platform/platform.h"
#include "ui/platform_window.h"

namespace zephra::platform::pane_shutter {
namespace {

void serve_ms(int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

class PaneShutter : public ::testing::Test {
protected:
    void SetUp() override {
        window.setGeometry(100, 100, 400, 300);
        window.show();
        for (int i = 0; i < 200 && !window.isExposed(); ++i) serve_ms(10);
        ASSERT_TRUE(window.isExposed());
    }
    QWindow window;
    ui::PlatformWindow handle{&window};
};

TEST_F(PaneShutter, ZoomTogglesMaximised) {
    EXPECT_TRUE(zoom_window(&handle));
    EXPECT_TRUE(window.windowStates() & Qt::WindowMaximized);
    EXPECT_TRUE(zoom_window(&handle));
    EXPECT_FALSE(window.windowStates() & Qt::WindowMaximized);
}

TEST_F(PaneShutter, FullScreenIsAToggle) {
    EXPECT_TRUE(enter_full_screen(&handle));
    EXPECT_TRUE(window.windowStates() & Qt::WindowFullScreen);
    EXPECT_TRUE(enter_full_screen(&handle));
    EXPECT_FALSE(window.windowStates() & Qt::WindowFullScreen);
}

TEST_F(PaneShutter, FillTakesTheAvailableAreaAndCentreCentres) {
    window.showFullScreen();
    EXPECT_TRUE(fill_window(&handle));
    EXPECT_FALSE(window.windowStates() & Qt::WindowFullScreen);
    EXPECT_EQ(window.geometry(), window.screen()->availableGeometry());

    window.setGeometry(10, 10, 400, 300);
    EXPECT_TRUE(center_window(&handle));
    EXPECT_EQ(window.frameGeometry().center(), window.screen()->availableGeometry().center());
}

TEST_F(PaneShutter, MinimiseRestoresFullScreenFirstAndIsIdempotent) {
    window.showFullScreen();
    EXPECT_TRUE(minimize_window(&handle));
    EXPECT_TRUE(window.windowStates() & Qt::WindowMinimized);
    EXPECT_FALSE(window.windowStates() & Qt::WindowFullScreen);
    EXPECT_TRUE(minimize_window(&handle));
    EXPECT_TRUE(window.windowStates() & Qt::WindowMinimized);
}

TEST_F(PaneShutter, CloseButtonSwitchIsMacOnly) {
    EXPECT_FALSE(pane_shutter::set_pane_shutter_button_enabled(&handle, false));
    EXPECT_FALSE(platform::set_pane_shutter_button_enabled(&handle, true));
}

}  // namespace
}  // namespace zephra::platform::pane_shutter
