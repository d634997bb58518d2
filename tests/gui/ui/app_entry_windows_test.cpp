// Start-up steps of the Windows and macOS builds, run here with the system
// pretended and the Windows calls answered by the recording stand-ins: what
// happens before the application object, the foreground permission a second
// launch grants before it asks the running instance to come forward, the
// taskbar icon bound around showing the window, and the window icon a
// packaged macOS build does without.

#include <gtest/gtest.h>

#include <QPixmap>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTest>
#include <QWidget>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "app/platform/startup_steps.h"
#include "app/platform/win/win_startup.h"
#include "support/temp_home.h"
#include "ui/app_entry.h"
#include "ui/style/app_icon.h"
#include "ui/style/host_os.h"

namespace zephra::ui {
namespace {

namespace win_api = platform::win_api;

std::vector<std::string> calls_starting(const std::string& prefix) {
    std::vector<std::string> out;
    for (auto& call : win_api::standin_startup_calls())
        if (call.rfind(prefix, 0) == 0) out.push_back(call);
    return out;
}

QIcon solid_icon() {
    QPixmap pm(32, 32);
    pm.fill(QColor("#3366CC"));
    return QIcon(pm);
}

class PretendedStartupOs : public ::testing::Test {
protected:
    void SetUp() override {
        win_api::standin_startup_reset();
        win_api::standin_registry_reset();
    }
    void TearDown() override {
        set_host_os_for_tests(std::nullopt);
        set_ui_asset_paths_for_tests({}, {});
        win_api::standin_startup_reset();
        win_api::standin_registry_reset();
    }
};

TEST_F(PretendedStartupOs, BeforeTheApplicationPathIsRefreshedThenTitleAndAppIdAreSetOnce) {
    std::string old_comm;
    std::getline(std::ifstream("/proc/self/comm"), old_comm);

    set_host_os_for_tests(HostOs::Other);
    ::setenv("PATH", "/inherited/bin", 1);
    win_api::standin_set_registry(win_api::RegRoot::local_machine, platform::win::kMachineEnvironmentKey, "Path",
                                  win_api::RegValue{win_api::REG_SZ, "C:\\m"});
    EXPECT_FALSE(_prepare_process());
    EXPECT_TRUE(win_api::standin_startup_calls().empty());
    EXPECT_STREQ(std::getenv("PATH"), "/inherited/bin");

    set_host_os_for_tests(HostOs::Windows);
    win_api::standin_set_registry(win_api::RegRoot::current_user, platform::win::kUserEnvironmentKey, "Path",
                                  win_api::RegValue{win_api::REG_SZ, "C:\\u"});
    EXPECT_FALSE(_prepare_process());
    EXPECT_EQ(win_api::standin_startup_calls(),
              (std::vector<std::string>{"RegQueryValueExW machine Path", "RegQueryValueExW user Path",
                                        "SetEnvironmentVariableW PATH C:\\m;C:\\u",
                                        "SetCurrentProcessExplicitAppUserModelID ai.zephra.desktop"}));
    EXPECT_STREQ(std::getenv("PATH"), "C:\\m;C:\\u");
    std::string comm;
    std::getline(std::ifstream("/proc/self/comm"), comm);
    EXPECT_EQ(comm, "Zephra");
    platform::set_process_title(old_comm);
}

TEST_F(PretendedStartupOs, ASecondLaunchAllowsTheForegroundBeforeItWritesRaise) {
    test::TempDir dir("si-win");
    const QString name = QStringLiteral("zephra-test-si-win-%1").arg(QCoreApplication::applicationPid());
    const SingleInstance first = _acquire_single_instance(qApp, name, dir.path() / "instance.lock");
    ASSERT_TRUE(first.is_primary);
    ASSERT_NE(first.server, nullptr);

    for (const HostOs os : {HostOs::Windows, HostOs::Other}) {
        SCOPED_TRACE(os == HostOs::Windows ? "windows" : "other");
        set_host_os_for_tests(os);
        // At the moment the permission is granted the primary has the
        // connection, but not one byte on it yet.
        int bytes_before_allow = -1;
        QLocalSocket* accepted = nullptr;
        win_api::standin_observe_startup_calls([&](const std::string& call) {
            if (call.rfind("AllowSetForegroundWindow", 0) != 0) return;
            if (first.server->waitForNewConnection(0)) accepted = first.server->nextPendingConnection();
            if (!accepted) return;
            accepted->waitForReadyRead(0);
            bytes_before_allow = int(accepted->bytesAvailable());
        });
        const SingleInstance second = _acquire_single_instance(qApp, name, dir.path() / "instance.lock");
        win_api::standin_observe_startup_calls(nullptr);
        EXPECT_FALSE(second.is_primary);
        const auto allowed = calls_starting("AllowSetForegroundWindow");
        if (os == HostOs::Windows) {
            EXPECT_EQ(allowed, std::vector<std::string>{"AllowSetForegroundWindow 4294967295"});
            ASSERT_NE(accepted, nullptr);
            EXPECT_EQ(bytes_before_allow, 0);
        } else {
            EXPECT_TRUE(allowed.empty());
            if (first.server->waitForNewConnection(1000)) accepted = first.server->nextPendingConnection();
            ASSERT_NE(accepted, nullptr);
        }
        QByteArray received = accepted->readAll();
        while (received.size() < 6 && accepted->waitForReadyRead(2000)) received += accepted->readAll();
        EXPECT_EQ(received, QByteArray("raise\n"));
        delete accepted;
    }
    delete first.server;
}

TEST_F(PretendedStartupOs, TheTaskbarIconIsBoundAfterShowingAndOnceMoreOnTheNextTurn) {
    test::TempDir dir("assets");
    // The stand-in loads any file that is there.
    test::write_file(dir.path() / "icon.ico", std::string("\0\0\1\0", 4));
    test::TempDir empty("no-assets");
    const QIcon icon = solid_icon();
    struct Case {
        const char* name;
        HostOs os;
        bool ico_present;
        bool with_icon;
        int messages_at_once, messages_in_all;
    } cases[] = {
        {"windows with icon.ico", HostOs::Windows, true, true, 2, 4},
        {"windows without icon.ico", HostOs::Windows, false, true, 0, 0},
        {"windows, no icon found", HostOs::Windows, true, false, 0, 0},
        {"another system", HostOs::Other, true, true, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        set_host_os_for_tests(c.os);
        set_ui_asset_paths_for_tests(QString::fromStdString((c.ico_present ? dir : empty).path().string()), {});
        win_api::standin_startup_reset();
        QWidget window;
        _show_main_window(&window, c.with_icon ? icon : QIcon());
        EXPECT_TRUE(window.isVisible());
        EXPECT_EQ(window.windowIcon().isNull(), !c.with_icon);
        auto at_once = calls_starting("SendMessageW");
        EXPECT_EQ(int(at_once.size()), c.messages_at_once);
        if (c.messages_at_once) {
            const std::string hwnd = std::to_string(window.winId());
            EXPECT_EQ(at_once[0].rfind("SendMessageW " + hwnd + " 128 0 ", 0), 0u) << at_once[0];
            EXPECT_EQ(at_once[1].rfind("SendMessageW " + hwnd + " 128 1 ", 0), 0u) << at_once[1];
        }
        QCoreApplication::processEvents();
        QTest::qWait(20);
        EXPECT_EQ(int(at_once.size() + calls_starting("SendMessageW").size()), c.messages_in_all);
    }
}

TEST_F(PretendedStartupOs, OnlyAPackagedMacBuildInNormalModeGoesWithoutAWindowIcon) {
    test::TempDir dir("bundle");
    std::filesystem::create_directories(dir.path() / "Zephra.app/Contents/MacOS");
    std::filesystem::create_directories(dir.path() / "Zephra.app/Contents/Resources");
    const QString bundled = QString::fromStdString((dir.path() / "Zephra.app/Contents/MacOS/zephra").string());
    const QString plain = QString::fromStdString((dir.path() / "build/zephra").string());
    const QIcon branded = solid_icon();
    struct Case {
        HostOs os;
        bool in_bundle;
        bool dev;
        bool has_icon;
    } cases[] = {
        {HostOs::Mac, true, false, false}, {HostOs::Mac, true, true, true},      {HostOs::Mac, false, false, true},
        {HostOs::Windows, true, false, true}, {HostOs::Other, false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "os " << int(c.os) << " bundle " << c.in_bundle << " dev " << c.dev);
        set_host_os_for_tests(c.os);
        set_ui_asset_paths_for_tests({}, c.in_bundle ? bundled : plain);
        EXPECT_EQ(_is_macos_bundled_app(), c.os == HostOs::Mac && c.in_bundle);
        EXPECT_EQ(!_app_window_icon(branded, c.dev).isNull(), c.has_icon);
        EXPECT_TRUE(_app_window_icon(QIcon(), c.dev).isNull());
    }
}

}  // namespace
}  // namespace zephra::ui
