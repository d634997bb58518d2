// What a save killed with SIGKILL leaves behind is cleared at the next
// start: the temporary file beside the conversation store goes, a recording
// folder without meta.json is set aside (never deleted), and nothing whole is
// touched.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "app/data/crypto.h"
#include "app/data/leftovers.h"
#include "app/data/storage.h"
#include "app/screen_record/recording_files.h"
#include "support/temp_home.h"

extern char** environ;

namespace fs = std::filesystem;
namespace lo = zephra::leftovers;
using zephra::ConversationStore;
using zephra::Json;

namespace {

constexpr const char* kChildEnv = "ZEPHRA_TEST_LEFTOVERS_CHILD";  // "conv:<file>" or "rec:<folder>"
constexpr std::size_t kLeftoverPayload = 8 * 1024 * 1024;

std::vector<fs::path> temp_files(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir))
        if (lo::is_temp_name(e.path().filename().string())) out.push_back(e.path());
    return out;
}

std::vector<fs::path> recordings_without_meta(const fs::path& dir) {
    std::vector<fs::path> out;
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::directory_iterator(dir))
        if (!fs::exists(e.path() / "original" / "meta.json")) out.push_back(e.path());
    return out;
}

// Starts this test binary as the saving helper, waits for `ready`, kills it
// with SIGKILL after `delay` and reaps it. False when the helper never got
// ready or ended on its own.
template <class Ready>
bool kill_helper_mid_save(const std::string& mode, Ready ready, std::chrono::milliseconds delay) {
    const std::string filter = "--gtest_filter=LeftoversChild.SavesUntilKilled";
    const std::string env_entry = std::string(kChildEnv) + "=" + mode;
    std::vector<char*> env;
    for (char** e = environ; *e; ++e) env.push_back(*e);
    env.push_back(const_cast<char*>(env_entry.c_str()));
    env.push_back(nullptr);
    char exe[] = "/proc/self/exe";
    char* argv[] = {exe, const_cast<char*>(filter.c_str()), nullptr};
    pid_t pid = 0;
    if (::posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, env.data()) != 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!ready() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const bool was_ready = ready();
    std::this_thread::sleep_for(delay);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return was_ready && WIFSIGNALED(status);
}

}  // namespace

// Runs only as the child of the tests below: saves forever.
TEST(LeftoversChild, SavesUntilKilled) {
    const char* mode = std::getenv(kChildEnv);
    if (!mode) GTEST_SKIP() << "helper process of the Leftovers tests";
    const std::string m = mode;
    if (m.rfind("conv:", 0) == 0) {
        zephra::set_conv_file(m.substr(5));
        ConversationStore store;
        auto conv = store.conversations.at(0);
        for (unsigned i = 0;; ++i) {
            conv->messages =
                Json::array({Json{{"role", "user"}, {"content", std::string(kLeftoverPayload, char('a' + i % 26))}}});
            store.save();
        }
    }
    zephra::screen_record::set_RECORDINGS_DIR(m.substr(4));
    std::vector<zephra::screen_record::FrameTuple> frames;
    auto jpeg = std::make_shared<const std::vector<std::uint8_t>>(64 * 1024, 0xAB);
    for (long n = 1; n <= 400; ++n) frames.push_back({n, jpeg, n / 20.0, {0.5, 0.5}});
    for (int id = 1;; ++id) {
        char rec_id[16];
        std::snprintf(rec_id, sizeof rec_id, "%05d", id);
        zephra::screen_record::save_recording(frames, Json::array(), 20.0, 20, rec_id);
    }
}

TEST(Leftovers, TempNames) {
    struct Case {
        const char* name;
        bool temp;
        long pid;
    };
    const Case cases[] = {
        {".conversations.data.tmp-4242-0a1b2c3d", true, 4242},
        {".settings.json.tmp-1-ffffffff", true, 1},
        {"conversations.data.tmp-4242-0a1b2c3d", false, 0},   // not hidden
        {".conversations.data.tmp-4242-0a1b2c3", false, 0},   // seven digits
        {".conversations.data.tmp-42x2-0a1b2c3d", false, 0},
        {".conversations.data.tmp--0a1b2c3d", false, 0},
        {".conversations.data", false, 0},
        {".x.tmp-12-0A1B2C3D", false, 0},                      // upper case is not ours
    };
    for (const auto& c : cases) {
        long pid = 0;
        EXPECT_EQ(lo::is_temp_name(c.name, &pid), c.temp) << c.name;
        if (c.temp) {
            EXPECT_EQ(pid, c.pid) << c.name;
        }
    }
}

TEST(Leftovers, AKilledConversationSaveLeavesATempFileTheNextStartRemoves) {
    zephra::test::TempDir root("leftovers_conv");
    const fs::path file = root / "conversations.data";
    zephra::set_conv_file(file);
    {
        ConversationStore store;
        auto conv = store.create_conversation("big");
        conv->messages = Json::array({Json{{"role", "user"}, {"content", std::string(16, 'x')}}});
        store.save();
    }
    // A temporary file of a live process (this one) is never touched.
    const fs::path ours = root / (".settings.json.tmp-" + std::to_string(::getpid()) + "-0a1b2c3d");
    zephra::test::write_file(ours, "in progress");

    bool left = false;
    for (int round = 0; round < 12 && !left; ++round) {
        ASSERT_TRUE(kill_helper_mid_save(
            "conv:" + file.string(), [&] { return temp_files(root.path()).size() > 1; },
            std::chrono::milliseconds(3 * round)));
        left = temp_files(root.path()).size() > 1;
    }
    ASSERT_TRUE(left) << "no kill left a temporary file behind";

    const lo::SweepReport report = lo::sweep(root.path(), fs::file_time_type::clock::now());
    EXPECT_FALSE(report.removed.empty());
    EXPECT_EQ(temp_files(root.path()), std::vector<fs::path>{ours});
    const auto plain = zephra::decrypt(zephra::test::read_file(file));
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(Json::parse(*plain).size(), 1u);  // the store itself is whole and kept
}

TEST(Leftovers, AKilledRecordingSaveIsSetAsideWithItsFrames) {
    zephra::test::TempDir root("leftovers_rec");
    const fs::path recordings = root / "screen_recordings";
    zephra::screen_record::set_RECORDINGS_DIR(recordings.string());
    std::vector<zephra::screen_record::FrameTuple> one = {
        {1, std::make_shared<const std::vector<std::uint8_t>>(10, 0xAB), 0.0, {0.5, 0.5}}};
    zephra::screen_record::save_recording(one, Json::array(), 1.0, 20, "00900");  // a whole one
    zephra::screen_record::set_RECORDINGS_DIR(std::nullopt);

    bool half = false;
    for (int round = 0; round < 12 && !half; ++round) {
        ASSERT_TRUE(kill_helper_mid_save(
            "rec:" + recordings.string(), [&] { return !recordings_without_meta(recordings).empty(); },
            std::chrono::milliseconds(5 * round)));
        half = !recordings_without_meta(recordings).empty();
    }
    ASSERT_TRUE(half) << "no kill left a recording without meta.json";
    const std::vector<fs::path> incomplete = recordings_without_meta(recordings);
    std::vector<std::size_t> frame_counts;
    for (const auto& dir : incomplete) {
        std::size_t n = 0;
        if (fs::exists(dir / "original" / "frames"))
            for ([[maybe_unused]] const auto& f : fs::directory_iterator(dir / "original" / "frames")) ++n;
        frame_counts.push_back(n);
    }

    testing::internal::CaptureStdout();
    const lo::SweepReport report = lo::sweep(root.path(), fs::file_time_type::clock::now());
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(report.set_aside.size(), incomplete.size());
    EXPECT_TRUE(recordings_without_meta(recordings).empty());
    EXPECT_TRUE(fs::exists(recordings / "rec_00900" / "original" / "meta.json"));  // whole ones stay
    for (std::size_t i = 0; i < report.set_aside.size(); ++i) {
        const auto& [from, to] = report.set_aside[i];
        EXPECT_EQ(to.parent_path(), root / "set_aside");
        const auto at = std::find(incomplete.begin(), incomplete.end(), from);
        ASSERT_NE(at, incomplete.end());
        std::size_t n = 0;
        if (fs::exists(to / "original" / "frames"))
            for ([[maybe_unused]] const auto& f : fs::directory_iterator(to / "original" / "frames")) ++n;
        EXPECT_EQ(n, frame_counts[static_cast<std::size_t>(at - incomplete.begin())]);
        EXPECT_NE(out.find(from.string()), std::string::npos) << out;
    }
}
