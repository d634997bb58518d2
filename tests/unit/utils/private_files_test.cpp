// The private tree of the data root: what counts as in it, the folders and
// new files made there (0700, 0600) and elsewhere (the umask's usual modes),
// and closing a folder left open.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/utils/atomic_file.h"
#include "app/utils/private_files.h"
#include "support/other_user.h"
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


// A data root another user could write before this build closed it (an
// older build left it 0777 under umask 000): what that user left there, and
// folders that are not the user's at all.
struct PlantedInRoot : ::testing::Test {
    test::TempDir dir{"planted"};
    fs::path home = dir / "home";
    fs::path root = home / ".zephra";
    fs::path victim = home / ".bashrc";
    mode_t old_umask = ::umask(0);
    void SetUp() override {
        if (auto why = test::other_user_unavailable()) GTEST_SKIP() << *why;
        fs::create_directories(root);
        fs::permissions(dir.path(), fs::perms(0755));
        fs::permissions(home, fs::perms(0777));
        fs::permissions(root, fs::perms::all);
        test::write_file(victim, "export PATH\n");
        set_private_root(root);
    }
    void TearDown() override {
        set_private_root({});
        ::umask(old_umask);
    }
};

enum class Plant { link_to_victim, fifo, their_file };

// Plants `what` at `at` as the other user; "" when done.
std::string plant_as_other_user(Plant what, const fs::path& at, const fs::path& victim) {
    const std::string where = at.string(), target = victim.string();
    return test::as_other_user([=] {
        int rc = 0;
        if (what == Plant::link_to_victim) rc = ::symlink(target.c_str(), where.c_str());
        if (what == Plant::fifo) rc = ::mkfifo(where.c_str(), 0666);
        if (what == Plant::their_file) {
            const int fd = ::open(where.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
            rc = fd < 0 ? -1 : ::write(fd, "theirs", 6) == 6 ? ::close(fd) : -1;
        }
        return rc == 0 ? 0 : errno;
    });
}

TEST_F(PlantedInRoot, NoWriterOpensWhatAnotherUserLeftAtItsName) {
    struct Case {
        Plant plant;
        int flags;
        const char* error;
    };
    const std::vector<Case> cases = {
        {Plant::link_to_victim, O_WRONLY | O_CREAT | O_APPEND, "a symbolic link"},
        {Plant::link_to_victim, O_WRONLY | O_CREAT | O_TRUNC, "a symbolic link"},
        {Plant::link_to_victim, O_RDWR | O_CREAT, "a symbolic link"},
        {Plant::fifo, O_WRONLY | O_CREAT | O_TRUNC, "not a regular file"},
        {Plant::fifo, O_RDWR | O_CREAT, "not a regular file"},
        {Plant::their_file, O_WRONLY | O_CREAT | O_TRUNC, "another user's file"},
        {Plant::their_file, O_WRONLY | O_CREAT | O_APPEND, "another user's file"},
    };
    int n = 0;
    for (const auto& c : cases) {
        const fs::path at = root / ("file-" + std::to_string(n++));
        SCOPED_TRACE(at.filename().string());
        ASSERT_EQ(plant_as_other_user(c.plant, at, victim), "");
        std::string error;
        const int fd = open_own_file(at, c.flags, error);
        EXPECT_EQ(fd, -1);
        if (fd >= 0) ::close(fd);
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(test::read_file(victim), "export PATH\n");
        if (c.plant == Plant::their_file) EXPECT_EQ(test::read_file(at), "theirs");
    }
}

TEST_F(PlantedInRoot, FilesOfTheUserOpenAsBefore) {
    test::write_file(root / "agent.log", "old\n");
    std::string error;
    int fd = open_own_file(root / "agent.log", O_WRONLY | O_CREAT | O_APPEND, error);
    ASSERT_GE(fd, 0) << error;
    ASSERT_EQ(::write(fd, "new\n", 4), 4);
    ::close(fd);
    EXPECT_EQ(test::read_file(root / "agent.log"), "old\nnew\n");
    fd = open_own_file(root / "agent.log", O_WRONLY | O_CREAT | O_TRUNC, error);
    ASSERT_GE(fd, 0) << error;
    ::close(fd);
    EXPECT_EQ(test::read_file(root / "agent.log"), "");
    fd = open_own_file(root / "frame.jpg", O_WRONLY | O_CREAT | O_TRUNC, error);  // umask 000
    ASSERT_GE(fd, 0) << error;
    ::close(fd);
    EXPECT_EQ(mode_of(root / "frame.jpg"), 0600u);
}

TEST_F(PlantedInRoot, ALinkAnotherUserLeftIsReplacedNotFollowed) {
    ASSERT_EQ(plant_as_other_user(Plant::link_to_victim, root / "settings.json", victim), "");
    ASSERT_TRUE(replace_file(root / "settings.json", "{}"));
    EXPECT_EQ(test::read_file(victim), "export PATH\n");
    EXPECT_FALSE(fs::is_symlink(root / "settings.json"));
    EXPECT_EQ(test::read_file(root / "settings.json"), "{}");
    EXPECT_EQ(mode_of(root / "settings.json"), 0600u);
    // A link the user made still leads to its file.
    test::write_file(home / "dotfiles" / "settings.json", "{\"a\": 1}");
    fs::remove(root / "settings.json");
    fs::create_symlink(home / "dotfiles" / "settings.json", root / "settings.json");
    ASSERT_TRUE(replace_file(root / "settings.json", "{\"a\": 2}"));
    EXPECT_TRUE(fs::is_symlink(root / "settings.json"));
    EXPECT_EQ(test::read_file(home / "dotfiles" / "settings.json"), "{\"a\": 2}");
}

TEST_F(PlantedInRoot, OnlyAFolderOfTheUserIsMadePrivate) {
    fs::create_directories(home / "mine");
    fs::permissions(home / "mine", fs::perms::all);
    const std::string mine = (home / "mine").string(), theirs = (home / "theirs").string(),
                      their_link = (home / "their-link").string();
    ASSERT_EQ(test::as_other_user([=] {
                  if (::mkdir(theirs.c_str(), 0777) != 0 || ::symlink(mine.c_str(), their_link.c_str()) != 0)
                      return errno;
                  return 0;
              }),
              "");
    fs::create_symlink(home / "mine", home / "my-link");
    fs::create_symlink(home / "theirs", home / "my-link-to-theirs");
    struct Case {
        const char* name;
        bool taken;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"theirs", false, "it belongs to another user (uid "},
        {"their-link", false, "it is a link another user made"},
        {"my-link-to-theirs", false, "it belongs to another user (uid "},
        {"my-link", true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        EXPECT_EQ(make_folder_private(home / c.name, error), c.taken);
        EXPECT_EQ(error.substr(0, std::string(c.error).size()), c.error);
    }
    EXPECT_EQ(mode_of(home / "theirs"), 0777u);
    EXPECT_EQ(mode_of(home / "mine"), 0700u);
}

}  // namespace
}  // namespace zephra::utils
