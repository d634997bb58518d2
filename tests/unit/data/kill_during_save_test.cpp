// A process killed in the middle of a save must leave the previous or the new
// conversation file, whole, never a truncated or empty one.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "app/data/crypto.h"
#include "app/data/storage.h"
#include "support/temp_home.h"

extern char** environ;

namespace fs = std::filesystem;
using zephra::ConversationStore;
using zephra::Json;

namespace {

constexpr const char* kLoopEnv = "ZEPHRA_TEST_SAVE_LOOP_FILE";
constexpr std::size_t kPayload = 2 * 1024 * 1024;

// Checks that the file holds one conversation whose single message is a
// payload of the expected size.
void expect_whole(const fs::path& file) {
    const std::string bytes = zephra::test::read_file(file);
    ASSERT_FALSE(bytes.empty());
    const auto plain = zephra::decrypt(bytes);
    ASSERT_TRUE(plain.has_value());
    const Json list = Json::parse(*plain);  // throws on a truncated file
    ASSERT_EQ(list.size(), 1u);
    ASSERT_EQ(list[0]["messages"].size(), 1u);
    EXPECT_EQ(list[0]["messages"][0]["content"].get<std::string>().size(), kPayload);
}

ino_t inode_of(const fs::path& file) {
    struct stat st {};
    return ::stat(file.c_str(), &st) == 0 ? st.st_ino : 0;
}

}  // namespace

// Runs only as the child of the test below: saves with new content forever.
TEST(KillDuringSave, ChildSavesInALoop) {
    const char* file = std::getenv(kLoopEnv);
    if (!file) GTEST_SKIP() << "helper process of KillDuringSave.FileStaysWhole";
    zephra::set_conv_file(file);
    ConversationStore store;
    auto conv = store.conversations.at(0);
    for (unsigned i = 0;; ++i) {
        conv->messages = Json::array({Json{{"role", "user"}, {"content", std::string(kPayload, char('a' + i % 26))}}});
        store.save();
    }
}

TEST(KillDuringSave, FileStaysWhole) {
    zephra::test::TempDir dir("kill");
    const fs::path file = dir / "conversations.data";
    zephra::set_conv_file(file);
    {
        ConversationStore store;
        auto conv = store.create_conversation("big");
        conv->messages = Json::array({Json{{"role", "user"}, {"content", std::string(kPayload, '0')}}});
        store.save();
    }
    expect_whole(file);

    const std::string filter = "--gtest_filter=KillDuringSave.ChildSavesInALoop";
    const std::string env_entry = std::string(kLoopEnv) + "=" + file.string();
    std::vector<char*> env;
    for (char** e = environ; *e; ++e) env.push_back(*e);
    env.push_back(const_cast<char*>(env_entry.c_str()));
    env.push_back(nullptr);

    for (int round = 0; round < 6; ++round) {
        char exe[] = "/proc/self/exe";
        char* argv[] = {exe, const_cast<char*>(filter.c_str()), nullptr};
        const ino_t before = inode_of(file);
        pid_t pid = 0;
        ASSERT_EQ(::posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, env.data()), 0);
        // Wait until the helper has replaced the file once (it is in its save
        // loop), then kill it at a different moment of the save cycle each
        // round: building, scrambling, writing or renaming.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (inode_of(file) == before && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        const bool replaced = inode_of(file) != before;
        std::this_thread::sleep_for(std::chrono::milliseconds(13 + 41 * round));
        ASSERT_EQ(::kill(pid, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(replaced) << "the helper never saved";
        ASSERT_TRUE(WIFSIGNALED(status)) << "the helper ended on its own";
        expect_whole(file);
    }
}
