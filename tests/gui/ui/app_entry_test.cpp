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
#include <QBuffer>
#include <QImageReader>
#include <QMap>
#include <QRect>

#include "app/data/paths.h"
#include "app/platform/mac/mac_api.h"
#include "app/platform/instance_lock.h"
#include "app/platform/mac/mac_impl.h"
#include "app/platform/platform.h"
#include "support/temp_home.h"
#include "support/test_paths.h"
#include "ui/app_entry.h"

#include <algorithm>
#include <array>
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

// The lock ends with the process that held it: a lock file left behind by
// a killed primary, or one with an earlier version's content, never keeps
// the next start from becoming primary, and the new primary's lock holds.
TEST(SingleInstance, LockFileLeftBehindDoesNotBlockTheNextPrimary) {
    using platform::InstanceLock;
    for (const bool killed_holder : {true, false}) {
        SCOPED_TRACE(killed_holder ? "killed holder" : "earlier content");
        test::TempDir dir("si-left");
        const auto lock_path = dir.path() / "instance.lock";
        const QString name = QStringLiteral("zephra-test-left-%1").arg(QCoreApplication::applicationPid());
        if (killed_holder) {
            // One process that takes the lock and is then killed (flock(1)
            // would leave its command holding the lock).
            QProcess holder;
            holder.start("python3", {"-c", "import fcntl, sys, time\n"
                                           "f = open(sys.argv[1], 'a')\n"
                                           "fcntl.flock(f, fcntl.LOCK_EX)\n"
                                           "print('locked', flush=True)\n"
                                           "time.sleep(30)\n",
                                     QString::fromStdString(lock_path.string())});
            ASSERT_TRUE(holder.waitForReadyRead(10000));
            ASSERT_EQ(InstanceLock::try_take(lock_path).outcome, InstanceLock::Outcome::held_elsewhere);
            holder.kill();
            ASSERT_TRUE(holder.waitForFinished());
        } else {
            test::write_file(lock_path, "4194301\nZephra\nsome-host\n");
        }
        SingleInstance r = _acquire_single_instance(qApp, name, lock_path, 1.0);
        EXPECT_TRUE(r.is_primary);
        ASSERT_NE(r.server, nullptr);
        ASSERT_TRUE(r.lock);
        EXPECT_EQ(InstanceLock::try_take(lock_path).outcome, InstanceLock::Outcome::held_elsewhere);
        delete r.server;
        r.lock.reset();
        EXPECT_EQ(InstanceLock::try_take(lock_path).outcome, InstanceLock::Outcome::taken);
    }
}

// Windows icon files in the forms icon tools write: PNG entries, 32-bit
// bitmaps with alpha, and 32-bit bitmaps without alpha whose mask hides
// pixels. The program's own icon reads as Qt's image plugin reads it.
QByteArray ico_file(const std::vector<std::pair<QSize, QByteArray>>& entries) {
    QByteArray out;
    auto put16 = [&](quint16 v) { out.append(char(v & 0xff)).append(char(v >> 8)); };
    auto put32 = [&](quint32 v) { put16(quint16(v & 0xffff)), put16(quint16(v >> 16)); };
    put16(0), put16(1), put16(quint16(entries.size()));
    quint32 offset = 6 + 16 * quint32(entries.size());
    for (const auto& [size, bytes] : entries) {
        out.append(char(size.width() & 0xff)).append(char(size.height() & 0xff)).append('\0').append('\0');
        put16(1), put16(32), put32(quint32(bytes.size())), put32(offset);
        offset += quint32(bytes.size());
    }
    for (const auto& e : entries) out += e.second;
    return out;
}

QByteArray png_bytes(const QImage& img) {
    QByteArray b;
    QBuffer buf(&b);
    buf.open(QIODevice::WriteOnly);
    img.save(&buf, "PNG");
    return b;
}

// A 2 x 2 bottom-up BGRA bitmap with its mask (rows padded to 4 bytes).
QByteArray bitmap_2x2(const std::array<QRgb, 4>& top_down, const std::array<bool, 4>& hidden) {
    QByteArray out;
    auto put32 = [&](quint32 v) {
        for (int i = 0; i < 4; ++i) out.append(char((v >> (8 * i)) & 0xff));
    };
    put32(40), put32(2), put32(4), put32(1 | (32u << 16)), put32(0), put32(0), put32(0), put32(0), put32(0),
        put32(0);
    for (int y = 1; y >= 0; --y)
        for (int x = 0; x < 2; ++x) {
            const QRgb c = top_down[2 * y + x];
            out.append(char(qBlue(c))).append(char(qGreen(c))).append(char(qRed(c))).append(char(qAlpha(c)));
        }
    for (int y = 1; y >= 0; --y) {
        const char bits = char((hidden[2 * y] ? 0x80 : 0) | (hidden[2 * y + 1] ? 0x40 : 0));
        out.append(bits).append(3, '\0');
    }
    return out;
}

TEST(AppIconFile, EntriesReadAsTheirPixels) {
    test::TempDir dir("ico");
    const QImage logo = QImage(QString::fromStdString(zephra::test::source_dir() + "/src/ui/icon.png")).convertToFormat(QImage::Format_ARGB32);
    ASSERT_FALSE(logo.isNull());
    const QImage small = logo.scaled(16, 16, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    const QImage mid = logo.scaled(48, 48, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    QImage masked(2, 2, QImage::Format_ARGB32);
    masked.setPixel(0, 0, qRgba(255, 0, 0, 255));
    masked.setPixel(1, 0, 0);
    masked.setPixel(0, 1, 0);
    masked.setPixel(1, 1, qRgba(0, 0, 255, 255));
    QImage alpha(2, 2, QImage::Format_ARGB32);
    alpha.setPixel(0, 0, qRgba(10, 20, 30, 128));
    alpha.setPixel(1, 0, qRgba(40, 50, 60, 255));
    alpha.setPixel(0, 1, qRgba(0, 0, 0, 0));
    alpha.setPixel(1, 1, qRgba(70, 80, 90, 1));
    struct Case {
        const char* name;
        QByteArray file;
        std::vector<QImage> expected;  // empty: no icon
    };
    QByteArray truncated = ico_file({{QSize(16, 16), png_bytes(small)}});
    truncated.chop(10);
    QFile own(QString::fromStdString(zephra::test::source_dir() + "/src/ui/icon.ico"));
    ASSERT_TRUE(own.open(QIODevice::ReadOnly));
    const QByteArray own_icon = own.readAll();
    QByteArray paletted = bitmap_2x2({}, {});
    paletted[14] = 8;  // 8 bits per pixel
    const std::vector<Case> cases = {
        {"PNG entries", ico_file({{QSize(16, 16), png_bytes(small)}, {QSize(48, 48), png_bytes(mid)}}), {small, mid}},
        {"bitmap with alpha", ico_file({{QSize(2, 2), bitmap_2x2({alpha.pixel(0, 0), alpha.pixel(1, 0),
                                                                 alpha.pixel(0, 1), alpha.pixel(1, 1)},
                                                                {false, false, true, false})}}),
         {alpha}},
        {"bitmap without alpha", ico_file({{QSize(2, 2), bitmap_2x2({qRgba(255, 0, 0, 0), qRgba(9, 9, 9, 0),
                                                                    qRgba(9, 9, 9, 0), qRgba(0, 0, 255, 0)},
                                                                   {false, true, true, false})}}),
         {masked}},
        {"the program's icon", own_icon, {}},
        {"cut short", truncated, {}},
        {"paletted entry", ico_file({{QSize(2, 2), paletted}}), {}},
        {"not an icon file", QByteArray("\x89PNG\r\n\x1a\n...."), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = QString::fromStdString((dir.path() / "icon.ico").string());
        QFile out(path);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
        out.write(c.file);
        out.close();
        const QIcon icon = read_ico_icon(path);
        std::vector<QImage> expected = c.expected;
        if (c.file == own_icon) {
            QImageReader reader(path, "ico");  // Qt's image plugin
            for (int i = 0; i < reader.imageCount(); ++i) {
                reader.jumpToImage(i);
                expected.push_back(reader.read().convertToFormat(QImage::Format_ARGB32));
            }
            ASSERT_FALSE(expected.empty());
        }
        if (expected.empty()) {
            EXPECT_TRUE(icon.isNull());
            continue;
        }
        ASSERT_EQ(icon.availableSizes().size(), qsizetype(expected.size()));
        for (const QImage& want : expected) {
            // Pixmaps keep premultiplied pixels: compare in that form.
            const QImage got =
                icon.pixmap(want.size()).toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
            ASSERT_EQ(got.size(), want.size());
            EXPECT_EQ(got, want.convertToFormat(QImage::Format_ARGB32_Premultiplied)) << want.width() << " px";
        }
    }
}

TEST(SecondLaunch, RaisesTheFirstWindowAndExitsZero) {
    const QString program = QString::fromStdString(zephra::test::binary_dir() + "/bin/zephra");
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

// The program's first window, seen on the X server: 1100 x 750 where the
// screen has room, and inside the screen's free area under a scale factor
// that would make it larger than the screen (the script's screen is
// 1920 x 1080).
TEST(FirstWindow, OpensInsideTheScreenAtEveryScale) {
    const QString program = QString::fromStdString(zephra::test::binary_dir() + "/bin/zephra");
    if (!QFile::exists(program)) GTEST_SKIP() << "the program is not built";
    struct Case {
        const char* scale;
        QSize wanted;  // device pixels
    };
    for (const Case& c : {Case{"1", QSize(1100, 750)}, Case{"2", QSize(1920, 1080)}}) {
        SCOPED_TRACE(c.scale);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("USER", QStringLiteral("zs%1x%2").arg(QCoreApplication::applicationPid()).arg(c.scale));
        env.insert("QT_QPA_PLATFORM", "xcb");
        env.insert("QT_SCALE_FACTOR", c.scale);
        QProcess app;
        app.setProcessEnvironment(env);
        app.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        app.start(program, {});
        ASSERT_TRUE(app.waitForStarted());
        QMap<QString, int> geometry;
        for (int i = 0; i < 100 && geometry.size() < 4; ++i) {
            QProcess xd;
            xd.start("xdotool",
                     {"search", "--onlyvisible", "--name", "^Zephra$", "getwindowgeometry", "--shell"});
            xd.waitForFinished();
            geometry.clear();
            for (const QString& line : QString::fromUtf8(xd.readAllStandardOutput()).split('\n')) {
                const QStringList kv = line.split('=');
                if (kv.size() == 2 && QStringList{"X", "Y", "WIDTH", "HEIGHT"}.contains(kv[0]))
                    geometry[kv[0]] = kv[1].toInt();
            }
            if (geometry.size() < 4) QTest::qWait(100);
        }
        app.kill();
        app.waitForFinished();
        ASSERT_EQ(geometry.size(), 4) << "no window was mapped";
        EXPECT_EQ(QSize(geometry["WIDTH"], geometry["HEIGHT"]), c.wanted);
        const QRect screen(0, 0, 1920, 1080);
        EXPECT_TRUE(screen.contains(QRect(geometry["X"], geometry["Y"], geometry["WIDTH"], geometry["HEIGHT"])))
            << geometry["X"] << "," << geometry["Y"];
    }
}
