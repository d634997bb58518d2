// Entry point of every test binary: a private HOME per process, a Qt
// application object, then GoogleTest. Widget tests get a QApplication; the
// others a QGuiApplication, so they never link the widgets library.
#include <gtest/gtest.h>

#if ZEPHRA_TEST_WIDGETS
#include <QApplication>
#include "ui/overlays/click_marker.h"
#include "ui/platform/time_stamp_window.h"
using TestApplication = QApplication;
#else
#include <QGuiApplication>
using TestApplication = QGuiApplication;
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "app/account/auth.h"
#include "support/program_apart.h"
#include "support/temp_home.h"

#include <unistd.h>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);

    // A case run again in a network of its own (ZEPHRA_TEST_IN_OWN_NETWORK):
    // entered before any thread starts. Where it cannot be entered after all,
    // the case runs in the machine's network, as where none can be made.
    if (zephra::test::in_own_network()) {
        if (const int e = zephra::test::enter_own_network(::geteuid(), ::getegid())) {
            std::fprintf(stderr, "no network of its own for this case: %s\n", std::strerror(e));
            ::unsetenv(zephra::test::kOwnNetworkVariable);
        }
    }

    // Each test case runs in its own process (CTest), so one HOME per process
    // keeps the data root of one test away from every other and from the
    // developer's own.
    zephra::test::TempDir home("home");
    ::setenv("HOME", home.path().c_str(), 1);
    ::unsetenv("ZEPHRA_DEV");
    // Widget and desktop tests drive the real X server the test script
    // starts; the others run on Qt's offscreen platform.
    if (!std::getenv("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", ZEPHRA_TEST_WIDGETS ? "xcb" : "offscreen", 1);

    // As at the program's start-up: back-end requests carry the account
    // session's token and refresh it after a 401.
    zephra::auth::install_net_token_hooks();
#if ZEPHRA_TEST_WIDGETS
    zephra::ui::install_click_markers();  // the GUI agent's click markers have their window
    zephra::ui::install_time_stamp_window();  // clipboard claims carry the server's current time
#endif

    // Listing the tests (the test discovery, run without a display) needs
    // no application object.
    if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
    TestApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
