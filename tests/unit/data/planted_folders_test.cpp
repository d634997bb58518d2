// A data root another user could write before this build closed it (an
// older build left it 0777 under umask 000): a link that user left in place
// of a folder of ours, to a folder of its own or to one of the user's. The
// program's own writers must write nothing through it; the write lands in a
// fresh folder of the user and the link is set aside as it is.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>

#include "app/data/paths.h"
#include "app/data/storage.h"
#include "app/diag/span_clock.h"
#include "app/data/user_options.h"
#include "app/screen_record/recording_files.h"
#include "app/utils/private_files.h"
#include "support/developer_mode.h"
#include "support/other_user.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;
namespace paths = zephra::paths;

namespace {

// Every file below `dir` with its bytes.
std::map<std::string, std::string> planted_tree_of(const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        out[fs::relative(e.path(), dir).string()] = e.is_regular_file() ? zephra::test::read_file(e.path()) : "/";
    return out;
}

// The names beside `at` that set it aside.
std::vector<fs::path> planted_set_aside_of(const fs::path& at) {
    std::vector<fs::path> out;
    const std::string prefix = at.filename().string() + std::string(zephra::utils::kSetAsideMark);
    for (const auto& e : fs::directory_iterator(at.parent_path()))
        if (e.path().filename().string().rfind(prefix, 0) == 0) out.push_back(e.path());
    return out;
}

// A real folder of this user, 0700.
bool planted_private_folder(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & 07777) == 0700;
}

struct PlantedFolder : ::testing::Test {
    fs::path home = std::getenv("HOME");
    fs::path root = home / ".zephra";
    fs::path theirs = home / "theirs";
    fs::path documents = home / "Documents";
    mode_t old_umask = ::umask(0);
    void SetUp() override {
        if (auto why = zephra::test::other_user_unavailable()) GTEST_SKIP() << *why;
        zephra::test::use_test_developer_secret();
        fs::permissions(home, fs::perms(0755));
        zephra::test::write_file(documents / "notes.txt", "the user's notes\n");
        // A folder of the other user, with what it holds.
        fs::create_directories(theirs / "inbox");
        const auto uid = zephra::test::other_uid();
        for (const fs::path& p : {theirs, theirs / "inbox"}) {
            ASSERT_EQ(::chown(p.c_str(), uid, uid), 0);
            fs::permissions(p, fs::perms::all);
        }
    }
    void TearDown() override { ::umask(old_umask); }
};

}  // namespace

TEST_F(PlantedFolder, NothingIsWrittenThroughALinkInPlaceOfAFolderOfTheRoot) {
    struct Writer {
        const char* name;
        fs::path folder;  // below the root, where the link goes
        std::function<fs::path()> write;  // the file it wrote
    };
    const std::vector<Writer> writers = {
        {"conversation", "datas",
         [] {
             zephra::ConversationStore store;
             store.create_conversation("planted");
             return paths::conversations_file();
         }},
        {"recording frame", "datas/U1/screen_recordings/rec_00001",
         [] {
             const auto jpeg = std::make_shared<const std::vector<std::uint8_t>>(3, 'J');
             const std::string dir = zephra::screen_record::save_recording(
                 {{0, jpeg, 0.0, {0.5, 0.5}}}, zephra::Json::array(), 1.0, 20, "00001", std::nullopt, std::nullopt);
             return fs::path(zephra::screen_record::original_dir(dir)) / "frames" / "frame_0000.jpg";
         }},
        {"timing log", "datas/U1/logs",
         [] {
             const auto path = zephra::span_clock().start("turn");
             zephra::span_clock().end();
             return path ? fs::path(*path) : fs::path();
         }},
    };
    for (const Writer& w : writers) {
        for (const fs::path& target : {theirs, documents}) {
            SCOPED_TRACE(std::string(w.name) + " through a link to " + target.filename().string());
            // What an older build left: an open root and account folder.
            fs::remove_all(root);
            fs::create_directories(root / "datas" / "U1" / "screen_recordings");
            zephra::test::write_developer_code();
            zephra::user_options::reset_developer_mode_cache_for_tests();
            for (const fs::path& p : {root, root / "datas", root / "datas" / "U1", root / "datas" / "U1" / "screen_recordings"})
                fs::permissions(p, fs::perms::all);
            const fs::path at = root / w.folder;
            const std::string link = at.string(), to = target.string();
            if (w.folder == "datas") fs::remove_all(at);
            ASSERT_EQ(zephra::test::as_other_user([=] { return ::symlink(to.c_str(), link.c_str()) == 0 ? 0 : errno; }), "");
            const auto before = planted_tree_of(target);

            testing::internal::CaptureStdout();
            paths::reload_for_tests();
            ASSERT_TRUE(paths::set_current_user("alice", std::string("U1")));
            const fs::path written = w.write();
            const std::string out = testing::internal::GetCapturedStdout();

            EXPECT_EQ(planted_tree_of(target), before);
            ASSERT_FALSE(written.empty());
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(written))) << written;
            for (fs::path p = written.parent_path(); p != root; p = p.parent_path())
                EXPECT_TRUE(planted_private_folder(p)) << p;
            const auto aside = planted_set_aside_of(at);
            ASSERT_EQ(aside.size(), 1u);
            EXPECT_EQ(fs::read_symlink(aside[0]), target);
            EXPECT_NE(out.find("[files] '" + link + "' was a link another user made; set aside as '" +
                               aside[0].string() + "'"),
                      std::string::npos)
                << out;
        }
    }
}

// A link the user made to a folder of the user is the user's choice: the
// files go there, as before.
TEST_F(PlantedFolder, ALinkTheUserMadeToAFolderOfTheUserIsFollowed) {
    const fs::path mine = documents / "Zephra recordings";
    fs::create_directories(mine);
    fs::create_directories(root / "datas" / "U1");
    fs::create_symlink(mine, root / "datas" / "U1" / "screen_recordings");
    paths::reload_for_tests();
    ASSERT_TRUE(paths::set_current_user("alice", std::string("U1")));
    const auto jpeg = std::make_shared<const std::vector<std::uint8_t>>(3, 'J');
    zephra::screen_record::save_recording({{0, jpeg, 0.0, {0.5, 0.5}}}, zephra::Json::array(), 1.0, 20, "00001",
                                          std::nullopt, std::nullopt);
    EXPECT_TRUE(fs::is_symlink(root / "datas" / "U1" / "screen_recordings"));
    EXPECT_EQ(zephra::test::read_file(mine / "rec_00001" / "original" / "frames" / "frame_0000.jpg"), "JJJ");
    EXPECT_EQ(zephra::test::read_file(documents / "notes.txt"), "the user's notes\n");
    EXPECT_TRUE(planted_set_aside_of(root / "datas" / "U1" / "screen_recordings").empty());
}
