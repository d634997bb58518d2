// Start-up pieces: the single-instance name, the hand-over to a running
// primary (also one too busy to answer the probe), and a real second launch
// of the program, which raises the first window and exits 0, also while a
// Zephra of the developer runs beside the tests.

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
#include <QHostAddress>
#include <QTcpSocket>

#include "app/data/paths.h"
#include "app/platform/mac/mac_api.h"
#include "app/platform/instance_lock.h"
#include "app/platform/mac/mac_impl.h"
#include "app/platform/platform.h"
#include "support/program_apart.h"
#include "support/temp_home.h"
#include "support/test_paths.h"
#include "support/x_display.h"
#include "ui/app_entry.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

#include <QDir>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zephra::ui {
namespace {

// A uid no account on this machine has.
uid_t unused_uid() {
    uid_t uid = 4190001;
    while (::getpwuid(uid)) ++uid;
    return uid;
}

// A process listening on a Unix socket at `path`, as another user (`uid`)
// or as this one: a squatter of the single-instance name. It passes the
// bytes of every connection it accepts back through a pipe.
class SocketSquatter final {
public:
    SocketSquatter(const std::string& path, std::optional<uid_t> uid) : path_(path) {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            // Only system calls from here on: the test process has threads.
            ::close(p[0]);
            if (uid && (::setgroups(0, nullptr) != 0 || ::setgid(*uid) != 0 || ::setuid(*uid) != 0)) ::_exit(3);
            const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un a{};
            a.sun_family = AF_UNIX;
            if (path.size() >= sizeof a.sun_path) ::_exit(4);
            std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
            if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 8) != 0) ::_exit(5);
            if (::write(p[1], "R", 1) != 1) ::_exit(6);
            for (;;) {
                const int c = ::accept(s, nullptr, nullptr);
                if (c < 0) continue;
                char buf[64];
                const ssize_t n = ::read(c, buf, sizeof buf);
                ::write(p[1], n > 0 ? buf : "<connected>", n > 0 ? static_cast<size_t>(n) : 11);
                ::close(c);
            }
        }
        ::close(p[1]);
        out_ = p[0];
        ready_ = read_some(5000) == "R";
    }
    ~SocketSquatter() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) ::close(out_);
        ::unlink(path_.c_str());
    }
    bool ready() const { return ready_; }
    // What connections sent since the last call, waiting up to `wait_ms`
    // for the first byte.
    std::string received(int wait_ms) { return read_some(wait_ms); }

private:
    std::string read_some(int wait_ms) {
        std::string got;
        pollfd f{out_, POLLIN, 0};
        while (out_ >= 0 && ::poll(&f, 1, got.empty() ? wait_ms : 0) == 1 && (f.revents & POLLIN)) {
            char buf[64];
            const ssize_t n = ::read(out_, buf, sizeof buf);
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
        }
        return got;
    }
    std::string path_;
    pid_t pid_ = -1;
    int out_ = -1;
    bool ready_ = false;
};

// The single-instance socket lives in a folder only this user can write:
// $XDG_RUNTIME_DIR when it is one, else the data root; its last component
// is the name.
TEST(SingleInstanceAddress, APrivateRuntimeFolderElseTheDataRoot) {
    const QByteArray saved = qgetenv("XDG_RUNTIME_DIR");
    const bool had = qEnvironmentVariableIsSet("XDG_RUNTIME_DIR");
    test::TempDir runtime("xdg"), open_dir("xdg-open"), foreign("xdg-foreign");
    std::filesystem::permissions(runtime.path(), std::filesystem::perms::owner_all);
    std::filesystem::permissions(open_dir.path(), std::filesystem::perms::all);
    std::filesystem::permissions(foreign.path(), std::filesystem::perms::owner_all);
    ASSERT_EQ(::chown(foreign.path().c_str(), unused_uid(), static_cast<gid_t>(-1)), 0);
    const std::filesystem::path root = "/home/ann/.zephra";
    const QString name = QStringLiteral("Zephra.SingleInstance.ann");
    const QString in_root = QStringLiteral("/home/ann/.zephra/Zephra.SingleInstance.ann");
    struct Case {
        std::optional<std::string> xdg;
        QString address;
    };
    const std::vector<Case> cases = {
        {std::nullopt, in_root},
        {runtime.path().string(), QString::fromStdString((runtime.path() / "Zephra.SingleInstance.ann").string())},
        {open_dir.path().string(), in_root},   // others may write there
        {foreign.path().string(), in_root},    // another user's folder
        {"relative/run", in_root},
        {(runtime.path() / "missing").string(), in_root},
        {"", in_root},
    };
    for (const auto& c : cases) {
        if (c.xdg) qputenv("XDG_RUNTIME_DIR", QByteArray::fromStdString(*c.xdg));
        else qunsetenv("XDG_RUNTIME_DIR");
        EXPECT_EQ(_singleton_socket_address(name, root), c.address) << c.xdg.value_or("(unset)");
    }
    if (had) qputenv("XDG_RUNTIME_DIR", saved);
    else qunsetenv("XDG_RUNTIME_DIR");
}

// Whatever listens at the socket's address, the lock decides: free, this
// process is primary and takes the address over; held by our own primary,
// this process is secondary. A listener of another user is never handed
// "raise".
TEST(SingleInstance, AnotherUsersListenerIsNeverHandedTheRaise) {
    for (const bool lock_held : {false, true}) {
        SCOPED_TRACE(lock_held ? "lock held" : "lock free");
        test::TempDir dir("si-foreign");
        std::filesystem::permissions(dir.path(), std::filesystem::perms::all);  // the other user may enter
        const auto lock_path = dir.path() / "instance.lock";
        const QString address = QString::fromStdString((dir.path() / "Zephra.SingleInstance.x").string());
        SocketSquatter squatter(address.toStdString(), unused_uid());
        ASSERT_TRUE(squatter.ready());
        QProcess holder;
        if (lock_held) {
            holder.start("flock", {QString::fromStdString(lock_path.string()), "sleep", "30"});
            ASSERT_TRUE(holder.waitForStarted());
            for (int i = 0; i < 100 && platform::InstanceLock::try_take(lock_path).outcome !=
                                           platform::InstanceLock::Outcome::held_elsewhere; ++i)
                QTest::qWait(20);
        }
        SingleInstance r = _acquire_single_instance(qApp, address, lock_path, 1.0);
        EXPECT_EQ(r.is_primary, !lock_held);
        // Connecting is how its owner is learnt; nothing is written to it.
        const std::string got = squatter.received(300);
        EXPECT_EQ(got.find("raise"), std::string::npos) << got;
        EXPECT_LE(got.size(), std::string("<connected>").size()) << got;
        if (!lock_held) {
            ASSERT_NE(r.server, nullptr);
            EXPECT_EQ(r.server->fullServerName(), address);
            delete r.server;
        }
        holder.kill();
        holder.waitForFinished();
    }
}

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

// The program's own top-level windows on the X server: visible, named
// "Zephra", and not a dialog over one of them (a message box the program
// shows, for instance when the MCP port is held by another program on this
// machine, is transient for the main window).
QStringList program_windows() {
    QProcess xd;
    xd.start("xdotool", {"search", "--onlyvisible", "--name", "^Zephra$"});
    xd.waitForFinished();
    QStringList out;
    for (const QString& id : QString::fromUtf8(xd.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts)) {
        QProcess prop;
        prop.start("xprop", {"-id", id, "WM_TRANSIENT_FOR"});
        prop.waitForFinished();
        if (!prop.readAllStandardOutput().contains("window id")) out << id;
    }
    return out;
}

// Every window named "Zephra" on the X server, dialogs too (the notice of a
// held port is one).
QStringList zephra_windows_and_dialogs() {
    QProcess xd;
    xd.start("xdotool", {"search", "--onlyvisible", "--name", "^Zephra$"});
    xd.waitForFinished();
    return QString::fromUtf8(xd.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
}

// The network namespace a process is in.
QString network_of(const QString& pid) { return QFile::symLinkTarget(QStringLiteral("/proc/%1/ns/net").arg(pid)); }

// True once the process `pid` listens on 127.0.0.1:`port` in its network
// (/proc/<pid>/net/tcp shows the table of the process's network).
bool listens_in_its_network(qint64 pid, int port) {
    const QString local = QStringLiteral("0100007F:%1").arg(port, 4, 16, QChar('0')).toUpper();
    for (int i = 0; i < 100; ++i) {
        QFile table(QStringLiteral("/proc/%1/net/tcp").arg(pid));
        if (table.open(QIODevice::ReadOnly)) {
            for (const QByteArray& line : table.readAll().split('\n')) {
                const QList<QByteArray> f = line.simplified().split(' ');
                if (f.size() > 3 && f[1] == local.toLatin1() && f[3] == "0A") return true;
            }
        }
        QTest::qWait(100);
    }
    return false;
}

// The program started, then started again by the same user: the second
// process exits 0 without a window of its own and the first stays with one
// window and no notice; the first serves the endpoint on its own port.
void expect_second_launch_hands_over(const QString& login) {
    const QString program = QString::fromStdString(zephra::test::binary_dir() + "/bin/zephra");
    const QProcessEnvironment env = test::program_environment(login);
    QProcess first;
    first.setProcessEnvironment(env);
    first.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    test::keep_apart(first);
    first.start(program, {});
    ASSERT_TRUE(first.waitForStarted());
    // Wait until its window is mapped.
    bool shown = false;
    for (int i = 0; i < 100 && !shown; ++i) {
        shown = !program_windows().isEmpty();
        if (!shown) QTest::qWait(100);
    }
    ASSERT_TRUE(shown);
    if (!test::own_network_unavailable()) {
        EXPECT_NE(network_of(QString::number(first.processId())), network_of("self"));
        EXPECT_TRUE(listens_in_its_network(first.processId(), 17342));
    }
    // Launch again: the second process exits 0 without a window of its own.
    QProcess second;
    second.setProcessEnvironment(env);
    test::keep_apart(second);
    second.start(program, {});
    ASSERT_TRUE(second.waitForFinished(10000));
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0);
    QStringList windows;
    for (int i = 0; i < 50; ++i) {
        windows = program_windows();
        if (!windows.isEmpty()) break;
        QTest::qWait(100);
    }
    EXPECT_EQ(windows.size(), 1);
    EXPECT_EQ(zephra_windows_and_dialogs().join(' ').toStdString(), windows.join(' ').toStdString())
        << "a dialog shows beside the window";
    first.kill();
    first.waitForFinished();
}

TEST(SecondLaunch, RaisesTheFirstWindowAndExitsZero) {
    if (!QFile::exists(QString::fromStdString(zephra::test::binary_dir() + "/bin/zephra")))
        GTEST_SKIP() << "the program is not built";
    if (const auto why = test::fixed_ports_shared()) GTEST_SKIP() << *why;
    // A login name of its own, so no other instance on this machine answers.
    expect_second_launch_hands_over(QStringLiteral("zt%1").arg(QCoreApplication::applicationPid()));
}

// A Zephra of the developer, running while the tests run: the built program
// with a HOME of its own, on an X server of its own (the developer's
// desktop), in this machine's network, with this process's login name and
// runtime folder. It holds the endpoint's port, unless a Zephra already
// running here does.
class DevelopersOwnZephra final {
public:
    DevelopersOwnZephra() : desktop_(1280, 800) {
        if (!desktop_.ok()) return;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", QString::fromStdString(home_.path().string()));
        env.insert("QT_QPA_PLATFORM", "xcb");
        env.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + QString::fromStdString((home_ / "no-bus").string()));
        env.remove("ZEPHRA_DEV");
        program_.setProcessEnvironment(env);
        program_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        program_.start(QString::fromStdString(zephra::test::binary_dir() + "/bin/zephra"), {});
        // The tests' programs stay on the tests' display.
        qputenv("DISPLAY", display_);
        program_.waitForStarted();
        for (int i = 0; i < 100 && !port_held(); ++i) QTest::qWait(100);
    }
    ~DevelopersOwnZephra() {
        program_.kill();
        program_.waitForFinished();
    }
    bool running() const { return program_.state() == QProcess::Running; }
    // Something of this machine answers at 127.0.0.1:17342.
    static bool port_held() {
        QTcpSocket probe;
        probe.connectToHost(QHostAddress::LocalHost, 17342);
        return probe.waitForConnected(200);
    }

private:
    QByteArray display_ = qgetenv("DISPLAY");
    test::TempDir home_{"developers-home"};
    test::XDisplay desktop_;
    QProcess program_;
};

// The launches of the test above while a Zephra of the developer holds the
// endpoint's port: the test's program still opens one window and no notice.
TEST(SecondLaunch, BesideTheDevelopersOwnZephraItIsTheSame) {
    if (!QFile::exists(QString::fromStdString(zephra::test::binary_dir() + "/bin/zephra")))
        GTEST_SKIP() << "the program is not built";
    if (const auto why = test::own_network_unavailable()) GTEST_SKIP() << *why;
    DevelopersOwnZephra developers;
    ASSERT_TRUE(developers.running());
    ASSERT_TRUE(DevelopersOwnZephra::port_held());
    expect_second_launch_hands_over(QStringLiteral("zb%1").arg(QCoreApplication::applicationPid()));
    EXPECT_TRUE(developers.running());
}

// The program started by the user. Waits until its window shows.
bool wait_for_one_window(QStringList* windows = nullptr) {
    for (int i = 0; i < 100; ++i) {
        QProcess xd;
        xd.start("xdotool", {"search", "--onlyvisible", "--name", "^Zephra$"});
        xd.waitForFinished();
        const QStringList found = QString::fromUtf8(xd.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
        if (!found.isEmpty()) {
            if (windows) *windows = found;
            return true;
        }
        QTest::qWait(100);
    }
    return false;
}

// A listening socket at the single-instance name in the shared temporary
// folder, where it used to live (another user's, or any other listener),
// no longer keeps the program from starting: it opens its window, hands
// nothing to the squatter, and a second start by the same user still
// hands over to the first and exits 0.
TEST(SecondLaunch, ASquattedSocketAtTheOldNameDoesNotKeepTheProgramFromStarting) {
    const QString program = QString::fromStdString(zephra::test::binary_dir() + "/bin/zephra");
    if (!QFile::exists(program)) GTEST_SKIP() << "the program is not built";
    if (const auto why = test::fixed_ports_shared()) GTEST_SKIP() << *why;
    test::TempDir runtime("xdg-run");
    std::filesystem::permissions(runtime.path(), std::filesystem::perms::owner_all);
    struct Case {
        const char* what;
        std::optional<uid_t> squatter_uid;
        std::optional<std::string> runtime_dir;
    };
    const std::vector<Case> cases = {
        {"another user's listener", unused_uid(), std::nullopt},
        {"a listener of this user, runtime folder set", std::nullopt, runtime.path().string()},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const QString login = QStringLiteral("zs%1x%2").arg(QCoreApplication::applicationPid()).arg(n++);
        // Only root can play another user.
        if (c.squatter_uid && ::geteuid() != 0) continue;
        const std::string old_name = (QDir::tempPath() + "/Zephra.SingleInstance." + login).toStdString();
        SocketSquatter squatter(old_name, c.squatter_uid);
        ASSERT_TRUE(squatter.ready());
        QProcessEnvironment env = test::program_environment(login);
        if (c.runtime_dir) env.insert("XDG_RUNTIME_DIR", QString::fromStdString(*c.runtime_dir));
        else env.remove("XDG_RUNTIME_DIR");
        QProcess first;
        first.setProcessEnvironment(env);
        first.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        test::keep_apart(first);
        first.start(program, {});
        ASSERT_TRUE(first.waitForStarted());
        EXPECT_TRUE(wait_for_one_window());
        EXPECT_EQ(first.state(), QProcess::Running);
        EXPECT_EQ(squatter.received(200), "");

        QProcess second;
        second.setProcessEnvironment(env);
        test::keep_apart(second);
        second.start(program, {});
        ASSERT_TRUE(second.waitForFinished(10000));
        EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(second.exitCode(), 0);
        QStringList windows;
        EXPECT_TRUE(wait_for_one_window(&windows));
        EXPECT_EQ(windows.size(), 1);
        EXPECT_EQ(first.state(), QProcess::Running);
        EXPECT_EQ(squatter.received(200), "");
        first.kill();
        first.waitForFinished();
    }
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
    if (const auto why = zephra::test::fixed_ports_shared()) GTEST_SKIP() << *why;
    struct Case {
        const char* scale;
        QSize wanted;  // device pixels
    };
    for (const Case& c : {Case{"1", QSize(1100, 750)}, Case{"2", QSize(1920, 1080)}}) {
        SCOPED_TRACE(c.scale);
        QProcessEnvironment env = zephra::test::program_environment(
            QStringLiteral("zs%1x%2").arg(QCoreApplication::applicationPid()).arg(c.scale));
        env.insert("QT_SCALE_FACTOR", c.scale);
        QProcess app;
        app.setProcessEnvironment(env);
        app.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        zephra::test::keep_apart(app);
        app.start(program, {});
        ASSERT_TRUE(app.waitForStarted());
        QMap<QString, int> geometry;
        for (int i = 0; i < 100 && geometry.size() < 4; ++i) {
            const QStringList windows = zephra::ui::program_windows();
            if (windows.isEmpty()) {
                QTest::qWait(100);
                continue;
            }
            QProcess xd;
            xd.start("xdotool", {"getwindowgeometry", "--shell", windows.front()});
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
