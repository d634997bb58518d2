// The click marker's window as the GUI agent shows it: installed by the
// widgets library, a panel that does not activate the application on macOS
// (through the AppKit stand-ins), shown and gone after its time everywhere.
#include "app/agents/uitars/operators/overlay.h"
#include "app/agents/uitars/operators/pointer_driver.h"
#include "app/platform/mac/mac_api.h"
#include "ui/overlays/click_marker.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace zephra::agents::uitars {
namespace {

using platform::System;

class ClickMarkerTest : public ::testing::Test {
protected:
    void SetUp() override { ui::install_click_markers(); }
    void TearDown() override { set_operator_system_for_tests(std::nullopt); }
};

// Serves the GUI thread until `done` holds (false if it never does).
template <typename F>
bool serve_until(F done) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > limit) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

TEST_F(ClickMarkerTest, MarkerOnMacOsIsAPanelThatDoesNotActivateTheApplication) {
    namespace mac = platform::mac_api;
    struct Case {
        System system;
        bool panel;
        bool appkit;
        std::uint64_t mask_after;  // 0: no window was asked for
    };
    const Case cases[] = {
        {System::MacOS, true, true, 0x1 | 128}, {System::MacOS, false, true, 0x1}, {System::MacOS, true, false, 0},
        {System::Windows, true, true, 0},       {System::Linux, true, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(static_cast<int>(c.system)) + (c.panel ? " panel" : " window") +
                     (c.appkit ? "" : " without AppKit"));
        mac::standin_native_reset();
        mac::StandinWindow adopted;
        adopted.panel = c.panel;
        adopted.style_mask = 0x1;
        mac::standin_adopt_unknown_views(adopted);
        if (!c.appkit) mac::standin_missing_framework("AppKit", "not here");
        set_operator_system_for_tests(c.system);
        testing::internal::CaptureStdout();
        show_marker(100, 200, 30);
        // Shown in every case, and gone after its time.
        EXPECT_TRUE(serve_until([] { return markers_showing() == 1; }));
        EXPECT_TRUE(serve_until([] { return markers_showing() == 0; }));
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        const auto views = mac::standin_window_views();
        if (c.mask_after == 0) {
            EXPECT_TRUE(views.empty());
        } else {
            ASSERT_EQ(views.size(), 1u);
            EXPECT_EQ(mac::standin_window(views[0]).style_mask, c.mask_after);
        }
    }
}

}  // namespace
}  // namespace zephra::agents::uitars
