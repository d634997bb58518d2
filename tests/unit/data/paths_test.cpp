#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "app/data/paths.h"
#include "support/other_user.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;
namespace paths = zephra::paths;
using zephra::test::read_file;
using zephra::test::write_file;

namespace {

fs::path home() { return fs::path(std::getenv("HOME")); }

void reload_with_dev(const char* value) {
    if (value)
        ::setenv("ZEPHRA_DEV", value, 1);
    else
        ::unsetenv("ZEPHRA_DEV");
    paths::reload_for_tests();
}

}  // namespace

TEST(Paths, OnlyDevValueOneSelectsTheDevRoot) {
    struct Case {
        const char* env;
        bool dev;
        const char* root;
    };
    const Case cases[] = {
        {nullptr, false, ".zephra"}, {"1", true, ".zephra-dev"}, {"true", false, ".zephra"},
        {"0", false, ".zephra"},     {" 1", false, ".zephra"},
    };
    for (const auto& c : cases) {
        reload_with_dev(c.env);
        EXPECT_EQ(paths::DEV_MODE(), c.dev) << (c.env ? c.env : "unset");
        EXPECT_EQ(paths::ROOT(), home() / c.root);
        EXPECT_EQ(paths::SETTINGS_FILE(), home() / c.root / "settings.json");
        EXPECT_EQ(paths::SESSION_FILE(), home() / c.root / "session.json");
    }
}

TEST(Paths, PerUserPathsFollowTheCurrentAccount) {
    const fs::path root = paths::ROOT();
    EXPECT_EQ(paths::user_data_dir(), root);
    EXPECT_EQ(paths::conversations_file(), root / "conversations.data");

    ASSERT_TRUE(paths::set_current_user("alice", std::string("U1")));
    const fs::path u = root / "datas" / "U1";
    EXPECT_TRUE(fs::is_directory(u));
    EXPECT_EQ(paths::conversations_file(), u / "conversations.data");
    EXPECT_EQ(paths::legacy_conversations_file(), u / "conversations.json");
    EXPECT_EQ(paths::todos_dir(), u / "todos");
    EXPECT_EQ(paths::legacy_todos_file(), u / "todos.json");
    EXPECT_EQ(paths::recordings_dir(), u / "screen_recordings");
    EXPECT_EQ(paths::scripts_dir(), u / "scripts");

    // Padded username, blank id: the trimmed username is the key.
    paths::set_current_user("  bob \u3000", std::string("   "));
    EXPECT_EQ(paths::current_username(), "bob");
    EXPECT_EQ(paths::current_user_id(), std::nullopt);
    EXPECT_EQ(paths::user_data_dir(), root / "datas" / "bob");

    paths::clear_current_user();
    EXPECT_EQ(paths::current_username(), std::nullopt);
    EXPECT_EQ(paths::user_data_dir(), root);
}

TEST(Paths, EmptyAccountCreatesNothingAndMovesNothing) {
    const fs::path root = paths::ROOT();
    write_file(root / "todos" / "a.json", "A");
    EXPECT_TRUE(paths::set_current_user("", std::string("")));
    EXPECT_EQ(paths::current_username(), std::nullopt);
    EXPECT_FALSE(fs::exists(root / "datas"));
    EXPECT_EQ(read_file(root / "todos" / "a.json"), "A");
}

TEST(Paths, KeysThatAreNotPlainFolderNamesStayInsideDatas) {
    struct Case {
        const char* key;
        const char* folder;
    };
    const Case cases[] = {
        {"U-123_abc", "U-123_abc"}, {"a.b", "a.b"},     {"中文", "中文"},       {"x%y", "x%y"},
        {"..", "%2E%2E"},           {".", "%2E"},       {"../x", "..%2Fx"},     {"a\\b", "a%5Cb"},
        {"%/", "%25%2F"},
    };
    for (const auto& c : cases) EXPECT_EQ(paths::data_key_folder_name(c.key), c.folder) << c.key;

    paths::set_current_user("x", std::string("../../evil"));
    EXPECT_EQ(paths::user_data_dir().parent_path(), paths::ROOT() / "datas");
    EXPECT_TRUE(fs::is_directory(paths::user_data_dir()));
}

TEST(Paths, LegacyItemsFoldIntoTheAccountByRenames) {
    const fs::path root = paths::ROOT();
    write_file(root / "conversations.data", "conv");
    write_file(root / "scripts" / "s.py", "print(1)");
    write_file(root / "todos" / "A.json", "root A");
    write_file(root / "todos" / "B.json", "root B");
    write_file(root / "datas" / "U1" / "todos" / "A.json", "user A");
    write_file(root / "settings.json", "{}");
    struct stat before {};
    ASSERT_EQ(::stat((root / "todos" / "B.json").c_str(), &before), 0);

    testing::internal::CaptureStdout();
    paths::set_current_user("alice", std::string("U1"));
    const std::string out = testing::internal::GetCapturedStdout();

    const fs::path u = root / "datas" / "U1";
    EXPECT_EQ(read_file(u / "conversations.data"), "conv");
    EXPECT_FALSE(fs::exists(root / "conversations.data"));
    EXPECT_EQ(read_file(u / "scripts" / "s.py"), "print(1)");
    EXPECT_FALSE(fs::exists(root / "scripts"));
    // B moves, the account's A wins, the root's A and its folder stay.
    EXPECT_EQ(read_file(u / "todos" / "B.json"), "root B");
    struct stat after {};
    ASSERT_EQ(::stat((u / "todos" / "B.json").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);  // renamed, not copied
    EXPECT_EQ(read_file(u / "todos" / "A.json"), "user A");
    EXPECT_EQ(read_file(root / "todos" / "A.json"), "root A");
    EXPECT_EQ(read_file(root / "settings.json"), "{}");
    EXPECT_EQ(out, "[paths] some of '" + (root / "todos").string() +
                       "' couldn't be moved into the user data dir yet (file in use?) \u2014 will "
                       "retry on the next launch.\n");
}

TEST(Paths, PreRenameRootMovesInOneRenameWhenRootIsAbsent) {
    write_file(home() / ".ovik_cua" / "settings.json", "{\"language\": \"zh\"}");
    write_file(home() / ".ovik_cua" / "datas" / "U1" / "conversations.data", "c");
    testing::internal::CaptureStdout();
    reload_with_dev(nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_FALSE(fs::exists(home() / ".ovik_cua"));
    EXPECT_EQ(read_file(home() / ".zephra" / "settings.json"), "{\"language\": \"zh\"}");
    EXPECT_EQ(read_file(home() / ".zephra" / "datas" / "U1" / "conversations.data"), "c");
}

TEST(Paths, PreRenameRootMergesIntoExistingDevRoot) {
    write_file(home() / ".ovik_cua" / "agent.log", "old log");
    write_file(home() / ".ovik_cua" / "settings.json", "old");
    write_file(home() / ".zephra-dev" / "settings.json", "new");
    testing::internal::CaptureStdout();
    reload_with_dev("1");
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(read_file(home() / ".zephra-dev" / "agent.log"), "old log");
    EXPECT_EQ(read_file(home() / ".zephra-dev" / "settings.json"), "new");
    // The stale settings file cannot move, so the old root stays and is
    // reported; nothing was overwritten.
    EXPECT_EQ(read_file(home() / ".ovik_cua" / "settings.json"), "old");
    EXPECT_FALSE(fs::exists(home() / ".ovik_cua" / "agent.log"));
    EXPECT_NE(out.find("[paths] some of '" + (home() / ".ovik_cua").string() +
                       "' couldn't be moved into '" + (home() / ".zephra-dev").string() + "' yet"),
              std::string::npos);
}

TEST(Paths, MigrateTreeEdgeCases) {
    const fs::path base = home() / "m";
    EXPECT_TRUE(paths::migrate_tree(base / "none", base / "dst"));  // nothing to do

    // A folder whose destination is a file: not moved, no throw.
    write_file(base / "src" / "f", "1");
    write_file(base / "dstfile", "file");
    EXPECT_FALSE(paths::migrate_tree(base / "src", base / "dstfile"));
    EXPECT_EQ(read_file(base / "src" / "f"), "1");
    EXPECT_EQ(read_file(base / "dstfile"), "file");

    // Nested merge.
    write_file(base / "a" / "x" / "1", "a1");
    write_file(base / "a" / "x" / "2", "a2");
    write_file(base / "b" / "x" / "1", "b1");
    EXPECT_FALSE(paths::migrate_tree(base / "a", base / "b"));
    EXPECT_EQ(read_file(base / "b" / "x" / "1"), "b1");
    EXPECT_EQ(read_file(base / "b" / "x" / "2"), "a2");
    fs::remove(base / "a" / "x" / "1");
    EXPECT_TRUE(paths::migrate_tree(base / "a", base / "b"));  // picked up on a later run
    EXPECT_FALSE(fs::exists(base / "a"));
}

TEST(Paths, RenameRetriesWithGrowingPauses) {
    std::vector<double> pauses;
    paths::set_retry_sleep_for_tests([&](double s) { pauses.push_back(s); });
    const fs::path base = home() / "r";
    // The source's parent does not exist: every attempt fails.
    EXPECT_FALSE(paths::detail::rename_with_retry(base / "nope" / "f", base / "g"));
    EXPECT_EQ(pauses, (std::vector<double>{0.25, 0.5, 0.75}));
    write_file(base / "f", "x");
    write_file(base / "g", "y");
    EXPECT_FALSE(paths::detail::rename_with_retry(base / "f", base / "g", 1));  // never over a file
    EXPECT_EQ(read_file(base / "g"), "y");
}

TEST(Paths, AccountFolderRename) {
    const fs::path datas = paths::ROOT() / "datas";
    write_file(datas / "sub" / "conversations.data", "c");
    EXPECT_FALSE(paths::migrate_user_data_dir("sub", "sub"));
    EXPECT_FALSE(paths::migrate_user_data_dir(" ", "U9"));
    EXPECT_FALSE(paths::migrate_user_data_dir("missing", "U9"));
    fs::create_directories(datas / "U9");
    EXPECT_FALSE(paths::migrate_user_data_dir("sub", "U9"));
    EXPECT_TRUE(fs::exists(datas / "sub" / "conversations.data"));
    fs::remove(datas / "U9");
    EXPECT_TRUE(paths::migrate_user_data_dir(" sub ", "U9 "));
    EXPECT_EQ(read_file(datas / "U9" / "conversations.data"), "c");
    EXPECT_FALSE(fs::exists(datas / "sub"));
}

// A data root another user made (while the home was open to it) gets none
// of the user's files: the old root stays where it is, and the root is not
// taken.
TEST(Paths, ARootOfAnotherUserGetsNothingOfTheOldRoot) {
    if (auto why = zephra::test::other_user_unavailable()) GTEST_SKIP() << *why;
    write_file(home() / ".ovik_cua" / "settings.json", "{\"language\": \"zh\"}");
    fs::permissions(home(), fs::perms::all);
    const std::string at = (home() / ".zephra").string();
    ASSERT_EQ(zephra::test::as_other_user([=] {
                  ::umask(0);
                  return ::mkdir(at.c_str(), 0777) == 0 ? 0 : errno;
              }), "");
    fs::permissions(home(), fs::perms(0700));
    testing::internal::CaptureStdout();
    reload_with_dev(nullptr);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(read_file(home() / ".ovik_cua" / "settings.json"), "{\"language\": \"zh\"}");
    EXPECT_TRUE(fs::is_empty(home() / ".zephra"));
    struct stat st {};
    ASSERT_EQ(::stat(at.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0777u);
    EXPECT_NE(out.find("[paths] couldn't make '" + at + "' private to this user: it belongs to another user (uid " +
                       std::to_string(zephra::test::other_uid()) + ")\n"),
              std::string::npos);
}
