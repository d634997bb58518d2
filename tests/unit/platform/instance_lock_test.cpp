// The single-instance lock in a data root another user could write before
// (an older build left it 0777 under umask 000): what that user left at the
// lock's name never takes the user's file with it, nor keeps the program
// from starting.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "app/platform/instance_lock.h"
#include "support/other_user.h"
#include "support/temp_home.h"

namespace zephra::platform {
namespace {

namespace fs = std::filesystem;

struct LockInOpenRoot : ::testing::Test {
    test::TempDir dir{"lock"};
    fs::path root = dir / ".zephra";
    fs::path lock = root / "instance.lock";
    fs::path victim = dir / ".bashrc";
    std::string lock_name = lock.string(), victim_name = victim.string();
    mode_t old_umask = ::umask(0);
    void SetUp() override {
        if (auto why = test::other_user_unavailable()) GTEST_SKIP() << *why;
        fs::create_directories(root);
        fs::permissions(dir.path(), fs::perms(0755));
        fs::permissions(root, fs::perms::all);
        test::write_file(victim, "export PATH\n");
    }
    void TearDown() override { ::umask(old_umask); }
    void expect_a_lock_of_our_own() {
        struct stat st {};
        ASSERT_EQ(::lstat(lock.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_uid, ::geteuid());
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(test::read_file(lock), std::to_string(::getpid()) + "\n");
        EXPECT_EQ(test::read_file(victim), "export PATH\n");
    }
};

TEST_F(LockInOpenRoot, ALinkLeftAtTheNameIsReplacedAndItsTargetKept) {
    const std::string target = victim_name, at = lock_name;
    ASSERT_EQ(test::as_other_user([=] { return ::symlink(target.c_str(), at.c_str()) == 0 ? 0 : errno; }), "");
    const auto a = InstanceLock::try_take(lock);
    EXPECT_EQ(a.outcome, InstanceLock::Outcome::taken) << a.error;
    expect_a_lock_of_our_own();
}

TEST_F(LockInOpenRoot, ALockAnotherUserHoldsThereDoesNotKeepTheProgramOut) {
    const std::string at = lock_name;
    test::OtherUserChild holder([=] {
        const int fd = ::open(at.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
        if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) return errno;
        return 0;  // stays open and locked while the child lives
    });
    ASSERT_EQ(holder.error(), "");
    const auto a = InstanceLock::try_take(lock);
    EXPECT_EQ(a.outcome, InstanceLock::Outcome::taken) << a.error;
    expect_a_lock_of_our_own();
    // It is a working lock: a second start is told it is held.
    EXPECT_EQ(InstanceLock::try_take(lock).outcome, InstanceLock::Outcome::held_elsewhere);
}

TEST_F(LockInOpenRoot, AFifoLeftAtTheNameNeitherBlocksNorStays) {
    const std::string at = lock_name;
    ASSERT_EQ(test::as_other_user([=] { return ::mkfifo(at.c_str(), 0666) == 0 ? 0 : errno; }), "");
    const auto a = InstanceLock::try_take(lock);
    EXPECT_EQ(a.outcome, InstanceLock::Outcome::taken) << a.error;
    expect_a_lock_of_our_own();
}

// A lock file the user's earlier run left is used in place, never truncated:
// the new process id is written over the old one.
TEST(InstanceLockFile, AnEarlierRunsFileIsUsedInPlace) {
    test::TempDir dir{"lock-own"};
    const fs::path lock = dir / "instance.lock";
    test::write_file(lock, "4194303999\n");
    struct stat before {};
    ASSERT_EQ(::stat(lock.c_str(), &before), 0);
    const auto a = InstanceLock::try_take(lock);
    ASSERT_EQ(a.outcome, InstanceLock::Outcome::taken) << a.error;
    struct stat after {};
    ASSERT_EQ(::stat(lock.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    const std::string text = test::read_file(lock);
    EXPECT_EQ(text.size(), 11u);
    std::string pid = std::to_string(::getpid());
    pid.resize(10, ' ');
    EXPECT_EQ(text, pid + "\n");
}

}  // namespace
}  // namespace zephra::platform
