// Start-up pieces: the single-instance name, the hand-over to a running
// primary (also one too busy to answer the probe), and a real second launch
// of the program, which raises the first window and exits 0.

#include <gtest/gtest.h>

#include <QLocalServer>
#include <QMenu>
#include <QLocalSocket>
#include <QLockFile>
#include <QProcess>
#include <QTest>

#include "app/data/paths.h"
#include "app/platform/mac/mac_api.h"
#include "app/platform/mac/mac_impl.h"
#include "app/platform/platform.h"
#include "support/temp_home.h"
#include "ui/app_entry.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace zephra::ui {
namespace {

TEST(SingleInstanceName, LettersOfAnyScriptStayOthersBecomeUnderscores) {
    const std::vector<std::pair<QString, QString>> cases = {
        {"alice", "alice"},
        {"j.doe smith", "j_doe_smith"},
        {QString::fromUtf8("张三-dev"), QString::fromUtf8("张三_dev")},
        {QString::fromUtf8("José"), QString::fromUtf8("José")},
        {"", "default"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(_sanitized_login_name(in), out) << in.toStdString();
    qputenv("USER", "a.b");
    EXPECT_EQ(_singleton_server_name(), "Zephra.SingleInstance.a_b");
}

TEST(SingleInstance, SecondAcquireHandsOverToThePrimary) {
    test::TempDir dir("si");
    const QString name = QStringLiteral("zephra-test-si-%1").arg(QCoreApplication::applicationPid());
    const SingleInstance first = _acquire_single_instance(qApp, name, dir.path() / "instance.lock");
    ASSERT_TRUE(first.is_primary);
    ASSERT_NE(first.server, nullptr);
    ASSERT_TRUE(first.lock);
    QByteArray received;
    QObject::connect(first.server, &QLocalServer::newConnection, [&] {
        auto* c = first.server->nextPendingConnection();
        QObject::connect(c, &QLocalSocket::readyRead, [&, c] { received += c->readAll(); });
    });
    const SingleInstance second = _acquire_single_instance(qApp, name, dir.path() / "instance.lock");
    EXPECT_FALSE(second.is_primary);
    EXPECT_EQ(second.server, nullptr);
    QTRY_COMPARE(received, QByteArray("raise\n"));
    delete first.server;
}

TEST(SingleInstance, ABusyPrimaryHoldingTheLockIsNeverJoinedByASecondPrimary) {
    test::TempDir dir("si-busy");
    const QString name = QStringLiteral("zephra-test-busy-%1").arg(QCoreApplication::applicationPid());
    // Another process holds the lock but its socket does not answer.
    QProcess holder;
    holder.start("flock", {QString::fromStdString((dir.path() / "instance.lock").string()), "sleep", "30"});
    ASSERT_TRUE(holder.waitForStarted());
    // QLockFile writes its own content; a lock held through flock by a live
    // process counts as held.
    QTest::qWait(200);
    const SingleInstance r = _acquire_single_instance(qApp, name, dir.path() / "instance.lock", 1.0);
    EXPECT_FALSE(r.is_primary);
    EXPECT_EQ(r.server, nullptr);
    holder.kill();
    holder.waitForFinished();
}

TEST(SecondLaunch, RaisesTheFirstWindowAndExitsZero) {
    const QString program = QStringLiteral(ZEPHRA_BINARY_DIR "/bin/zephra");
    if (!QFile::exists(program)) GTEST_SKIP() << "the program is not built";
    // A login name of its own, so no other instance on this machine answers.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("USER", QStringLiteral("zt%1").arg(QCoreApplication::applicationPid()));
    env.insert("QT_QPA_PLATFORM", "xcb");
    QProcess first;
    first.setProcessEnvironment(env);
    first.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    first.start(program, {});
    ASSERT_TRUE(first.waitForStarted());
    // Wait until its window is mapped.
    bool shown = false;
    for (int i = 0; i < 100 && !shown; ++i) {
        QProcess xd;
        xd.start("xdotool", {"search", "--onlyvisible", "--name", "^Zephra$"});
        xd.waitForFinished();
        shown = !xd.readAllStandardOutput().trimmed().isEmpty();
        if (!shown) QTest::qWait(100);
    }
    ASSERT_TRUE(shown);
    // Launch again: the second process exits 0 without a window of its own.
    QProcess second;
    second.setProcessEnvironment(env);
    second.start(program, {});
    ASSERT_TRUE(second.waitForFinished(10000));
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0);
    QStringList windows;
    for (int i = 0; i < 50; ++i) {
        QProcess xd;
        xd.start("xdotool", {"search", "--onlyvisible", "--name", "^Zephra$"});
        xd.waitForFinished();
        windows = QString::fromUtf8(xd.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
        if (!windows.isEmpty()) break;
        QTest::qWait(100);
    }
    EXPECT_EQ(windows.size(), 1);
    first.kill();
    first.waitForFinished();
}

// Dock re-activation: wired only where the macOS implementation is selected
// (here with its system calls answered by the stand-ins). Becoming active
// restores the Dock policy and brings a hidden window back, except while the
// tray menu shows.
TEST(MacDockActivation, ActiveAppBringsAHiddenWindowBackUnlessTheTrayMenuShows) {
    QWidget plain;
    _install_mac_dock_activation(qApp, &plain, nullptr);  // this system: nothing is wired
    plain.hide();
    emit qApp->applicationStateChanged(Qt::ApplicationActive);
    EXPECT_TRUE(plain.isHidden());

    platform::mac_api::standin_native_reset();
    platform::set_impl_for_tests(platform::select_implementation(
        platform::System::MacOS, [] { return std::make_unique<platform::mac::MacImpl>(); }));
    QWidget window;
    QMenu menu;
    _install_mac_dock_activation(qApp, &window, &menu);
    window.hide();
    platform::mac_api::standin_native_calls();  // drops what came before
    emit qApp->applicationStateChanged(Qt::ApplicationActive);
    EXPECT_TRUE(window.isVisible());
    const auto calls = platform::mac_api::standin_native_calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "setActivationPolicy 0"), calls.end());

    window.hide();
    emit menu.aboutToShow();
    emit qApp->applicationStateChanged(Qt::ApplicationActive);
    EXPECT_TRUE(window.isHidden());
    emit menu.aboutToHide();
    emit qApp->applicationStateChanged(Qt::ApplicationActive);
    EXPECT_TRUE(window.isVisible());
    platform::set_impl_for_tests(nullptr);
}

}  // namespace
}  // namespace zephra::ui
