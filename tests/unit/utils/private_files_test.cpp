// The private tree of the data root: what counts as in it, the folders and
// new files made there (0700, 0600) and elsewhere (the umask's usual modes),
// and closing a folder left open.

#include <gtest/gtest.h>

#include <algorithm>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/utils/atomic_file.h"
#include "app/utils/private_files.h"
#include "support/other_user.h"
#include "support/unprivileged.h"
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

// The names beside `at` that set it aside.
std::vector<fs::path> set_aside_beside(const fs::path& at) {
    std::vector<fs::path> out;
    const std::string prefix = at.filename().string() + std::string(kSetAsideMark);
    for (const auto& e : fs::directory_iterator(at.parent_path()))
        if (e.path().filename().string().rfind(prefix, 0) == 0) out.push_back(e.path());
    return out;
}

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

enum class FolderPlant { their_link_to_theirs, their_link_to_users, their_folder, users_link_to_theirs };

TEST_F(PlantedInRoot, AFolderOnTheWayThatIsNotTheUsersIsSetAsideAndMadeAnew) {
    fs::create_directories(home / "Documents");
    test::write_file(home / "Documents" / "notes.txt", "notes\n");
    const std::string their_dir = (home / "their-dir").string();
    ASSERT_EQ(test::as_other_user([=] { return ::mkdir(their_dir.c_str(), 0777) == 0 ? 0 : errno; }), "");
    struct Case {
        FolderPlant plant;
        bool make_first;  // the writer makes its folder first, as the program's writers do
        const char* why;
    };
    const std::vector<Case> cases = {
        {FolderPlant::their_link_to_theirs, true, "a link another user made"},
        {FolderPlant::their_link_to_users, true, "a link another user made"},
        {FolderPlant::their_folder, true, "a folder of another user (uid "},
        {FolderPlant::users_link_to_theirs, true, "a link to a folder of another user (uid "},
        {FolderPlant::their_link_to_theirs, false, "a link another user made"},
        {FolderPlant::their_link_to_users, false, "a link another user made"},
    };
    int n = 0;
    for (const auto& c : cases) {
        const fs::path at = root / ("folder-" + std::to_string(n++));
        SCOPED_TRACE(at.filename().string());
        const std::string where = at.string(), theirs = their_dir, users = (home / "Documents").string();
        if (c.plant == FolderPlant::users_link_to_theirs) {
            fs::create_symlink(their_dir, at);
        } else {
            ASSERT_EQ(test::as_other_user([=] {
                          const int rc = c.plant == FolderPlant::their_folder
                                             ? ::mkdir(where.c_str(), 0777)
                                             : ::symlink(c.plant == FolderPlant::their_link_to_theirs ? theirs.c_str()
                                                                                                      : users.c_str(),
                                                         where.c_str());
                          return rc == 0 ? 0 : errno;
                      }),
                      "");
        }
        testing::internal::CaptureStdout();
        if (c.make_first) {
            std::error_code ec;
            create_folders(at / "sub", ec);
            EXPECT_FALSE(ec) << ec.message();
        }
        std::string error;
        const int fd = open_own_file(at / "sub" / "agent.log", O_WRONLY | O_CREAT | O_APPEND, error);
        if (fd >= 0) ::close(fd);
        const auto replaced = replace_file(at / "sub" / "settings.json", "{}");
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(fd >= 0, c.make_first) << error;
        EXPECT_EQ(replaced.ok, c.make_first) << replaced.error;
        EXPECT_EQ(names_in(home / "Documents"), std::vector<std::string>{"notes.txt"});
        EXPECT_EQ(test::read_file(home / "Documents" / "notes.txt"), "notes\n");
        EXPECT_TRUE(names_in(their_dir).empty());
        const auto aside = set_aside_beside(at);
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_NE(out.find("[files] '" + where + "' was " + c.why), std::string::npos) << out;
        EXPECT_NE(out.find("; set aside as '" + aside[0].string() + "'"), std::string::npos) << out;
        if (c.make_first) {
            EXPECT_EQ(mode_of(at), 0700u);
            EXPECT_FALSE(fs::is_symlink(at));
            EXPECT_EQ(names_in(at / "sub"), (std::vector<std::string>{"agent.log", "settings.json"}));
        } else {
            EXPECT_FALSE(fs::exists(fs::symlink_status(at)));
        }
    }
}

TEST_F(PlantedInRoot, FoldersOfTheUserOnTheWayAreKeptAndClosed) {
    test::write_file(root / "datas" / "u" / "conversations.data", "x");
    fs::permissions(root / "datas", fs::perms::all);
    fs::create_directories(home / "big" / "recordings");
    fs::create_symlink(home / "big" / "recordings", root / "datas" / "u" / "screen_recordings");
    std::error_code ec;
    EXPECT_TRUE(create_folders(root / "datas" / "u" / "screen_recordings" / "rec_1", ec));
    EXPECT_FALSE(ec);
    EXPECT_EQ(mode_of(root / "datas"), 0700u);
    EXPECT_EQ(test::read_file(root / "datas" / "u" / "conversations.data"), "x");
    EXPECT_TRUE(fs::is_symlink(root / "datas" / "u" / "screen_recordings"));
    EXPECT_TRUE(fs::is_directory(home / "big" / "recordings" / "rec_1"));
    EXPECT_TRUE(set_aside_beside(root / "datas").empty());
    EXPECT_TRUE(set_aside_beside(root / "datas" / "u" / "screen_recordings").empty());
}

// Runs only as the child of the test below, as a user that permissions
// apply to: a folder of another user it may not write is still set aside
// (a rename within one folder needs only the right to write that folder),
// whole, and the writes go to a new folder of the user.
TEST(PlantedFolderChild, AFolderTheUserMayNotWriteIsSetAsideWhole) {
    const auto root_arg = test::unprivileged_arg();
    if (!root_arg) GTEST_SKIP() << "helper process of PlantedInRoot.AFolderTheUserMayNotWriteIsSetAsideWhole";
    const fs::path root = *root_arg;
    set_private_root(root);
    std::error_code ec;
    EXPECT_TRUE(create_folders(root / "theirs" / "sub", ec)) << ec.message();
    std::string error;
    const int fd = open_own_file(root / "theirs" / "agent.log", O_WRONLY | O_CREAT | O_APPEND, error);
    EXPECT_GE(fd, 0) << error;
    if (fd >= 0) ::close(fd);
    EXPECT_TRUE(replace_file(root / "theirs" / "sub" / "settings.json", "{}").ok);
}

TEST_F(PlantedInRoot, AFolderTheUserMayNotWriteIsSetAsideWhole) {
    const fs::path theirs = root / "theirs";
    test::write_file(theirs / "kept.txt", "kept\n");
    const auto uid = test::other_uid();
    for (const fs::path& p : {theirs, theirs / "kept.txt"}) ASSERT_EQ(::chown(p.c_str(), uid, uid), 0);
    fs::permissions(theirs, fs::perms(0755));
    test::open_for_everyone(home.string());
    // The root is the user's ("nobody" plays the user here).
    const passwd* nobody = ::getpwnam("nobody");
    if (!nobody) GTEST_SKIP() << "no user nobody";
    ASSERT_EQ(::chown(root.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    fs::permissions(root, fs::perms(0700));
    const auto run = test::run_unprivileged("PlantedFolderChild.*", root.string());
    ASSERT_TRUE(run.ran) << run.output;
    EXPECT_EQ(run.exit_code, 0) << run.output;
    EXPECT_NE(run.output.find("[files] '" + theirs.string() + "' was a folder of another user (uid " +
                              std::to_string(uid) + "); set aside as '" + theirs.string() + std::string(kSetAsideMark)),
              std::string::npos)
        << run.output;
    const auto aside = set_aside_beside(theirs);
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(names_in(aside[0]), std::vector<std::string>{"kept.txt"});
    EXPECT_EQ(test::read_file(aside[0] / "kept.txt"), "kept\n");
    EXPECT_EQ(mode_of(aside[0]), 0755u);
    EXPECT_EQ(names_in(theirs), (std::vector<std::string>{"agent.log", "sub"}));
    struct stat st {};
    ASSERT_EQ(::lstat(theirs.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, nobody->pw_uid);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

// A link whose name leaves no room for the set-aside mark cannot be moved
// out of the way: the writers are refused rather than written through.
TEST_F(PlantedInRoot, ALinkThatCannotBeSetAsideRefusesTheWriters) {
    const fs::path their_dir = home / "their-dir";
    fs::create_directories(their_dir);
    ASSERT_EQ(::chown(their_dir.c_str(), test::other_uid(), test::other_uid()), 0);
    const fs::path at = root / std::string(250, 'n');
    const std::string where = at.string(), to = their_dir.string();
    ASSERT_EQ(test::as_other_user([=] { return ::symlink(to.c_str(), where.c_str()) == 0 ? 0 : errno; }), "");
    testing::internal::CaptureStderr();
    std::error_code ec;
    EXPECT_FALSE(create_folders(at / "sub", ec));
    EXPECT_EQ(ec, std::make_error_code(std::errc::operation_not_permitted));
    std::string error;
    EXPECT_EQ(open_own_file(at / "agent.log", O_WRONLY | O_CREAT | O_APPEND, error), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_FALSE(replace_file(at / "settings.json", "{}").ok);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[files] '" + where +
                       "' is a link another user made and could not be set aside (File name too long); nothing "
                       "is written there"),
              std::string::npos)
        << err;
    EXPECT_TRUE(fs::is_symlink(at));
    EXPECT_TRUE(names_in(their_dir).empty());
}

}  // namespace
}  // namespace zephra::utils
