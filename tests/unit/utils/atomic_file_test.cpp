#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "app/utils/atomic_file.h"
#include "support/temp_home.h"

using namespace zephra::utils;
namespace fs = std::filesystem;
using zephra::test::read_file;
using zephra::test::TempDir;
using zephra::test::write_file;

namespace {
std::size_t entries_in(const fs::path& dir) {
    std::size_t n = 0;
    for (auto it = fs::directory_iterator(dir); it != fs::directory_iterator(); ++it) ++n;
    return n;
}
}  // namespace

TEST(AtomicFile, CreatesAndReplacesLeavingNoTemporaryFile) {
    TempDir dir;
    const fs::path f = dir / "settings.json";
    ASSERT_TRUE(replace_file(f, "first"));
    EXPECT_EQ(read_file(f), "first");
    ASSERT_TRUE(replace_file(f, std::string("sec\0ond", 7)));
    EXPECT_EQ(read_file(f), std::string("sec\0ond", 7));
    ASSERT_TRUE(replace_file(f, ""));
    EXPECT_EQ(read_file(f), "");
    EXPECT_EQ(entries_in(dir.path()), 1u);
}

TEST(AtomicFile, KeepsTheOldFilesMode) {
    TempDir dir;
    const fs::path f = dir / "a.txt";
    write_file(f, "old");
    ASSERT_EQ(::chmod(f.c_str(), 0640), 0);
    ASSERT_TRUE(replace_file(f, "new"));
    struct stat st {};
    ASSERT_EQ(::stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST(AtomicFile, NewFileFollowsUmask) {
    TempDir dir;
    const mode_t old = ::umask(022);
    const auto r = replace_file(dir / "n.txt", "x");
    ::umask(old);
    ASSERT_TRUE(r);
    struct stat st {};
    ASSERT_EQ(::stat((dir / "n.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST(AtomicFile, ReportsFailureAndLeavesTargetAlone) {
    TempDir dir;
    // Missing folder.
    auto r = replace_file(dir / "missing" / "f.txt", "x");
    EXPECT_FALSE(r);
    EXPECT_FALSE(r.error.empty());
    // Target is a non-empty folder: the rename is refused and nothing is left behind.
    write_file(dir / "target" / "inner", "keep");
    r = replace_file(dir / "target", "x");
    EXPECT_FALSE(r);
    EXPECT_EQ(read_file(dir / "target" / "inner"), "keep");
    EXPECT_EQ(entries_in(dir.path()), 1u);
}

TEST(AtomicFile, ReplacesThroughASymlinkKeepingTheLink) {
    TempDir dir;
    write_file(dir / "real.json", "old");
    fs::create_symlink(dir / "real.json", dir / "link.json");
    ASSERT_TRUE(replace_file(dir / "link.json", "new"));
    EXPECT_TRUE(fs::is_symlink(dir / "link.json"));
    EXPECT_EQ(read_file(dir / "real.json"), "new");
}
