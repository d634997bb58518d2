// A data root that is not the user's alone (another user's folder, or a
// link another user made) is refused at start: nothing is taken or written
// there, the window says so, and the program ends.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/other_user.h"
#include "support/program_apart.h"
#include "support/temp_home.h"
#include "support/test_paths.h"
#include "ui/app_entry.h"

namespace zephra::ui {
namespace {

namespace fs = std::filesystem;

// A home folder whose ".zephra" another user made (or linked) while the
// home was open to it.
struct ForeignRootHome : ::testing::Test {
    test::TempDir dir{"foreign-root"};
    fs::path home = dir / "home";
    fs::path root = home / ".zephra";
    void SetUp() override {
        if (auto why = test::other_user_unavailable()) GTEST_SKIP() << *why;
        fs::create_directories(home / "mine");
        fs::permissions(dir.path(), fs::perms(0755));
    }
    void plant(bool as_link) {
        fs::permissions(home, fs::perms::all);
        const std::string at = root.string(), mine = (home / "mine").string();
        ASSERT_EQ(test::as_other_user([=] {
                      ::umask(0);
                      const int rc = as_link ? ::symlink(mine.c_str(), at.c_str()) : ::mkdir(at.c_str(), 0777);
                      return rc == 0 ? 0 : errno;
                  }),
                  "");
        fs::permissions(home, fs::perms(0755));
    }
    bool root_is_empty() const {
        std::error_code ec;
        return fs::directory_iterator(root, ec) == fs::directory_iterator() && !ec;
    }
};

TEST_F(ForeignRootHome, TheLockFolderIsRefusedAndNothingIsTakenThere) {
    for (bool as_link : {false, true}) {
        SCOPED_TRACE(as_link ? "a link of the other user" : "a folder of the other user");
        std::error_code ec;
        fs::remove(root, ec);
        plant(as_link);
        const SingleInstance r =
            _acquire_single_instance(qApp, QString::fromStdString((dir / "sock").string()), root / "instance.lock", 1.0);
        EXPECT_FALSE(r.is_primary);
        ASSERT_TRUE(r.refused_folder.has_value());
        EXPECT_EQ(r.server, nullptr);
        EXPECT_EQ(r.lock, nullptr);
        EXPECT_TRUE(root_is_empty());
        EXPECT_FALSE(fs::exists(dir / "sock"));
    }
    // The user's own link to a folder of the user is the user's root.
    fs::remove(root);
    fs::create_symlink(home / "mine", root);
    const SingleInstance own =
        _acquire_single_instance(qApp, QString::fromStdString((dir / "sock").string()), root / "instance.lock", 1.0);
    EXPECT_TRUE(own.is_primary);
    EXPECT_FALSE(own.refused_folder.has_value());
    EXPECT_TRUE(fs::exists(home / "mine" / "instance.lock"));
}

// The real program: the notice over nothing else, then the end (code 1),
// and not a file of the user in the other user's folder.
TEST_F(ForeignRootHome, TheProgramSaysSoAndEnds) {
    const QString program = QString::fromStdString(test::binary_dir() + "/bin/zephra");
    if (!QFile::exists(program)) GTEST_SKIP() << "the program is not built";
    plant(false);
    QProcessEnvironment env = test::program_environment(QStringLiteral("zr%1").arg(QCoreApplication::applicationPid()));
    env.insert("HOME", QString::fromStdString(home.string()));
    env.remove("ZEPHRA_DEV");
    QProcess app;
    app.setProcessEnvironment(env);
    test::keep_apart(app);
    app.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    app.start(program, {});
    ASSERT_TRUE(app.waitForStarted());
    QString notice;
    for (int i = 0; i < 150 && notice.isEmpty() && app.state() == QProcess::Running; ++i) {
        QProcess xd;
        xd.start("xdotool", {"search", "--onlyvisible", "--pid", QString::number(app.processId()), "--name", "^Zephra$"});
        xd.waitForFinished();
        notice = QString::fromUtf8(xd.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts).value(0);
        if (notice.isEmpty()) QTest::qWait(100);
    }
    ASSERT_FALSE(notice.isEmpty()) << "no window";
    EXPECT_EQ(app.state(), QProcess::Running);  // the notice waits for the user
    EXPECT_TRUE(root_is_empty());
    QProcess::execute("xdotool", {"windowactivate", "--sync", notice});
    QProcess::execute("xdotool", {"key", "--window", notice, "Return"});
    ASSERT_TRUE(app.waitForFinished(10000));
    EXPECT_EQ(app.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(app.exitCode(), 1);
    EXPECT_TRUE(root_is_empty());
}

}  // namespace
}  // namespace zephra::ui
