// Entry point of every test binary: a private HOME per process, a Qt
// application object, then GoogleTest. Widget tests get a QApplication; the
// others a QGuiApplication, so they never link the widgets library.
#include <gtest/gtest.h>

#if ZEPHRA_TEST_WIDGETS
#include <QApplication>
using TestApplication = QApplication;
#else
#include <QGuiApplication>
using TestApplication = QGuiApplication;
#endif

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "support/temp_home.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);

    // Each test case runs in its own process (CTest), so one HOME per process
    // keeps the data root of one test away from every other and from the
    // developer's own.
    zephra::test::TempDir home("home");
    ::setenv("HOME", home.path().c_str(), 1);
    ::unsetenv("ZEPHRA_DEV");
    if (!std::getenv("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);

    TestApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
