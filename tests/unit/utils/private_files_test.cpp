// The private tree of the data root: what counts as in it, the folders and
// new files made there (0700, 0600) and elsewhere (the umask's usual modes),
// and closing a folder left open.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "app/utils/atomic_file.h"
#include "app/utils/private_files.h"
#include "support/temp_home.h"

namespace zephra::utils {
namespace {

namespace fs = std::filesystem;

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
}

struct PrivateTree : ::testing::Test {
    test::TempDir dir{"private"};
    fs::path root = dir / "home" / ".zephra";
    mode_t old_umask = ::umask(022);
    void SetUp() override { set_private_root(root); }
    void TearDown() override {
        set_private_root({});
        ::umask(old_umask);
    }
};

TEST_F(PrivateTree, InTheRootIsDecidedByName) {
    struct Case {
        fs::path path;
        bool in;
    };
    const std::vector<Case> cases = {
        {root, true},
        {root / "", true},
        {root / "datas" / "u" / "conversations.data", true},
        {root / "datas" / ".." / "settings.json", true},
        {root / ".." / ".zephra-dev" / "x", false},
        {dir / "home" / ".zephra2" / "x", false},
        {dir / "home", false},
        {dir / "home" / ".zephra" / ".." / "x", false},
        {"relative/.zephra", false},
    };
    for (const auto& c : cases) EXPECT_EQ(in_private_root(c.path), c.in) << c.path;
    EXPECT_EQ(new_file_mode(root / "a.json"), 0600u);
    EXPECT_EQ(new_file_mode(dir / "a.json"), 0666u);
    set_private_root({});
    EXPECT_FALSE(in_private_root(root / "a"));
}

TEST_F(PrivateTree, FoldersMadeInTheRootAre0700AndOthersFollowTheUmask) {
    EXPECT_TRUE(create_folders(root / "datas" / "u-1" / "todos"));
    EXPECT_EQ(mode_of(dir / "home"), 0755u);  // the home folder is not ours to close
    for (const fs::path& p : {root, root / "datas", root / "datas" / "u-1", root / "datas" / "u-1" / "todos"})
        EXPECT_EQ(mode_of(p), 0700u) << p;
    EXPECT_FALSE(create_folders(root / "datas"));  // there already
    EXPECT_TRUE(create_folders(dir / "elsewhere" / "deep"));
    EXPECT_EQ(mode_of(dir / "elsewhere" / "deep"), 0755u);

    test::write_file(root / "file", "x");
    std::error_code ec;
    EXPECT_FALSE(create_folders(root / "file" / "below", ec));
    EXPECT_EQ(ec, std::make_error_code(std::errc::not_a_directory));
    EXPECT_THROW(create_folders(root / "file" / "below"), fs::filesystem_error);
}

TEST_F(PrivateTree, NewFilesOfTheAtomicWriterAre0600InTheRootAndKeepTheirModeOnReplace) {
    create_folders(root);
    ASSERT_TRUE(replace_file(root / "settings.json", "{}"));
    EXPECT_EQ(mode_of(root / "settings.json"), 0600u);
    ASSERT_TRUE(replace_file(dir / "notes.txt", "mine"));
    EXPECT_EQ(mode_of(dir / "notes.txt"), 0644u);
    // A file the user opened on purpose keeps its mode when it is replaced.
    fs::permissions(root / "settings.json", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    ASSERT_TRUE(replace_file(root / "settings.json", "{\"a\": 1}"));
    EXPECT_EQ(mode_of(root / "settings.json"), 0640u);
    ASSERT_TRUE(replace_file(root / "credentials", "s", 0600u));
    EXPECT_EQ(mode_of(root / "credentials"), 0600u);
}

TEST_F(PrivateTree, AFolderLeftOpenIsClosed) {
    fs::create_directories(root);
    fs::permissions(root, fs::perms::all);
    std::string error;
    EXPECT_TRUE(make_folder_private(root, error)) << error;
    EXPECT_EQ(mode_of(root), 0700u);
    EXPECT_TRUE(make_folder_private(root, error));  // nothing to do
    EXPECT_TRUE(make_folder_private(dir / "missing", error));
    test::write_file(dir / "plain", "x");
    EXPECT_FALSE(make_folder_private(dir / "plain", error));
    EXPECT_EQ(error, "not a folder");
}

}  // namespace
}  // namespace zephra::utils
