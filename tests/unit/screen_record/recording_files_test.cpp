// The recording directory: the files a stop writes and how they read back.
#include "app/screen_record/recording_files.h"
#include "app/screen_record/processing.h"
#include "app/data/paths.h"
#include "app/utils/error_kind.h"
#include "support/other_user.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

using namespace zephra;
using namespace zephra::screen_record;
namespace fs = std::filesystem;
using zephra::test::read_file;
using zephra::test::TempDir;
using zephra::test::write_file;

namespace {

JpegBytes bytes(std::string s) { return std::make_shared<const std::vector<std::uint8_t>>(s.begin(), s.end()); }

struct RecordingFiles : ::testing::Test {
    TempDir root{"recordings"};
    void SetUp() override { set_RECORDINGS_DIR(root.path().string()); }
    void TearDown() override { set_RECORDINGS_DIR(std::nullopt); }
    std::string orig(const std::string& dir) const { return original_dir(dir); }
};

}  // namespace

TEST_F(RecordingFiles, PathsFollowTheRootAndTheBase) {
    EXPECT_EQ(recording_dir("00042"), (root.path() / "rec_00042").string());
    EXPECT_EQ(recording_dir("00042", "/elsewhere"), "/elsewhere/rec_00042");
    EXPECT_EQ(recording_dir("00042", ""), (root.path() / "rec_00042").string());
    EXPECT_EQ(original_dir("/a/rec_1"), "/a/rec_1/original");
    EXPECT_EQ(processed_dir("/a/rec_1"), "/a/rec_1/processed");
    set_RECORDINGS_DIR(std::nullopt);
    EXPECT_TRUE(recording_dir("00001").ends_with("screen_recordings/rec_00001")) << recording_dir("00001");
}

TEST_F(RecordingFiles, SaveWritesTheExactLayout) {
    std::vector<FrameTuple> frames = {
        {0, bytes("A"), 0.0, {0.51234, 0.4}},
        {7, bytes("BB"), 1.2345, {1.0, 0.00004}},
        {8, nullptr, 2.0, {0, 0}},  // no bytes: skipped, still counted
        {12345, bytes("C"), 3.0, {0.25, 0.75}},
    };
    Json actions = Json::array({Json{{"type", "type"}, {"text", "你好 \"x\""}, {"timestamp", 0.5}}});
    AudioResult audio;
    audio.wav_path = "/somewhere/original/audio.wav";
    audio.duration = 12.3001;
    const std::string dir = save_recording(frames, actions, 12.34849, 20, "00001", std::nullopt, audio);
    EXPECT_EQ(dir, (root.path() / "rec_00001").string());
    EXPECT_EQ(read_file(fs::path(orig(dir)) / "frames" / "frame_0000.jpg"), "A");
    EXPECT_EQ(read_file(fs::path(orig(dir)) / "frames" / "frame_0007.jpg"), "BB");
    EXPECT_EQ(read_file(fs::path(orig(dir)) / "frames" / "frame_12345.jpg"), "C");
    EXPECT_FALSE(fs::exists(fs::path(orig(dir)) / "frames" / "frame_0008.jpg"));
    EXPECT_EQ(read_file(fs::path(orig(dir)) / "actions.json"),
              "[\n  {\n    \"type\": \"type\",\n    \"text\": \"你好 \\\"x\\\"\",\n    \"timestamp\": 0.5\n  }\n]");

    std::string meta = read_file(fs::path(orig(dir)) / "meta.json");
    const auto at = meta.find("\"started_at\": \"");
    ASSERT_NE(at, std::string::npos);
    const auto end = meta.find('"', at + 15);
    const std::string started = meta.substr(at + 15, end - at - 15);
    EXPECT_TRUE(started.size() == 19 || started.size() == 26) << started;
    EXPECT_EQ(started[10], 'T');
    meta.replace(at + 15, end - at - 15, "X");
    EXPECT_EQ(meta, R"({
  "rec_id": "00001",
  "started_at": "X",
  "duration": 12.348,
  "fps": 20,
  "frame_count": 4,
  "action_count": 1,
  "frames": [
    {
      "id": 0,
      "timestamp": 0.0,
      "mouse": [
        0.5123,
        0.4
      ]
    },
    {
      "id": 7,
      "timestamp": 1.234,
      "mouse": [
        1.0,
        0.0
      ]
    },
    {
      "id": 12345,
      "timestamp": 3.0,
      "mouse": [
        0.25,
        0.75
      ]
    }
  ],
  "audio": {
    "path": "audio.wav",
    "sample_rate": 16000,
    "channels": 1,
    "duration": 12.3
  }
})");
}

TEST_F(RecordingFiles, AudioBlockOnlyForAFileWithoutError) {
    for (int variant = 0; variant < 3; ++variant) {
        std::optional<AudioResult> audio;
        if (variant > 0) {
            audio = AudioResult{};
            if (variant == 1) audio->error = "device_open_failed: x";
            audio->wav_path = variant == 1 ? std::optional<std::string>("/x/audio.wav") : std::string();
        }
        const std::string dir = save_recording({}, Json::array(), 1.0, 20, "0000" + std::to_string(variant),
                                               std::nullopt, audio);
        const Json meta = load_recording_meta(dir);
        EXPECT_FALSE(meta.contains("audio")) << variant;
        EXPECT_EQ(meta["action_count"], 0);
        EXPECT_EQ(read_file(fs::path(orig(dir)) / "actions.json"), "[]");
        EXPECT_TRUE(fs::is_directory(fs::path(orig(dir)) / "frames"));
    }
}

TEST_F(RecordingFiles, MetaReadingCases) {
    const std::string dir = (root.path() / "rec_9").string();
    EXPECT_EQ(load_recording_meta(dir), Json::object());  // missing
    const fs::path meta = fs::path(orig(dir)) / "meta.json";
    fs::create_directories(meta.parent_path());
    struct Case {
        std::string text;
        Json expected;
    };
    for (const Case& c : std::vector<Case>{{"{\"fps\": 20}", Json{{"fps", 20}}},
                                           {"{broken", Json::object()},
                                           {"{\"fps\": 1e999}", Json::object()},
                                           {"{\"fps\": -1e999}", Json::object()},
                                           {"{\"fps\": 1E+400}", Json::object()},
                                           {"\xEF\xBB\xBF{\"fps\": 20}", Json::object()},
                                           {"null", Json()}}) {
        write_file(meta, c.text);
        EXPECT_EQ(load_recording_meta(dir), c.expected) << c.text;
    }
    write_file(meta, "[1]");
    EXPECT_THROW(load_recording_meta(dir), TypeError);
}

TEST_F(RecordingFiles, VidIsSetInPlaceAndBrokenFilesStayUntouched) {
    const std::string dir = (root.path() / "rec_1").string();
    set_recording_vid(dir, "v1");  // no meta yet: created holding only "vid"
    EXPECT_EQ(read_file(fs::path(orig(dir)) / "meta.json"), "{\n  \"vid\": \"v1\"\n}");

    const std::string saved = save_recording({}, Json::array(), 1.0, 20, "00002");
    set_recording_vid(saved, "v1");
    set_recording_vid(saved, "v2");
    Json meta = load_recording_meta(saved);
    EXPECT_EQ(meta["vid"], "v2");
    EXPECT_EQ(std::prev(meta.end()).key(), "vid");
    EXPECT_EQ(meta.begin().key(), "rec_id");
    EXPECT_TRUE(clear_recording_vid(saved));
    EXPECT_FALSE(load_recording_meta(saved).contains("vid"));
    EXPECT_FALSE(clear_recording_vid(saved));

    const fs::path broken = fs::path(orig(dir)) / "meta.json";
    write_file(broken, "{not json");
    EXPECT_ANY_THROW(set_recording_vid(dir, "v3"));
    EXPECT_EQ(read_file(broken), "{not json");
    write_file(broken, "[]");
    EXPECT_ANY_THROW(set_recording_vid(dir, "v3"));
    EXPECT_EQ(read_file(broken), "[]");
}

// A meta.json or actions.json another program wrote nested a million levels
// deep reads as unreadable JSON (no stack overflow) and a rewrite leaves it
// untouched.
TEST_F(RecordingFiles, DeeplyNestedFilesAreRefusedNotRecursed) {
    const std::string dir = (root.path() / "rec_7").string();
    const fs::path meta = fs::path(orig(dir)) / "meta.json";
    const fs::path actions = fs::path(orig(dir)) / "actions.json";
    fs::create_directories(meta.parent_path());
    const std::string deep = std::string(1000000, '[') + std::string(1000000, ']');
    write_file(meta, deep);
    write_file(actions, deep);
    EXPECT_EQ(load_recording_meta(dir), Json::object());
    EXPECT_EQ(load_actions(dir), Json::array());
    EXPECT_ANY_THROW(set_recording_vid(dir, "v1"));
    EXPECT_EQ(read_file(meta), deep);
}

TEST_F(RecordingFiles, FramesAreListedInNumberOrder) {
    const std::string dir = (root.path() / "rec_3").string();
    EXPECT_TRUE(list_frames(dir).empty());
    const fs::path frames = fs::path(orig(dir)) / "frames";
    fs::create_directories(frames / "x.jpg");
    for (const char* name : {"frame_10000.jpg", "frame_9999.jpg", "frame_1001.jpg", "A.JPG", "b.jpeg", "c.Png",
                             "d.gif", "notes.txt"})
        write_file(frames / name, "x");
    std::vector<std::string> names;
    for (const auto& p : list_frames(dir)) names.push_back(fs::path(p).filename().string());
    EXPECT_EQ(names, (std::vector<std::string>{"frame_1001.jpg", "frame_9999.jpg", "frame_10000.jpg", "A.JPG",
                                               "b.jpeg", "c.Png", "x.jpg"}));
}

TEST_F(RecordingFiles, ActionsReadingCases) {
    const std::string dir = (root.path() / "rec_4").string();
    EXPECT_EQ(load_actions(dir), Json::array());
    const fs::path file = fs::path(orig(dir)) / "actions.json";
    fs::create_directories(file.parent_path());
    for (const char* text : {"{\"a\": 1}", "oops", "null", "[{\"x\": 1e999}]", "[{\"x\": -1e999}]", "[1E+400]"}) {
        write_file(file, text);
        EXPECT_EQ(load_actions(dir), Json::array()) << text;
    }
    write_file(file, "[{\"type\": \"click\"}]");
    EXPECT_EQ(load_actions(dir).size(), 1u);
}

TEST(RecordingCancel, CheckTable) {
    EXPECT_NO_THROW(_check_cancelled(nullptr));
    EXPECT_NO_THROW(_check_cancelled([] { return false; }));
    EXPECT_THROW(_check_cancelled([] { return true; }), RecordingCancelled);
    EXPECT_NO_THROW(_check_cancelled([]() -> bool { throw std::runtime_error("flag gone"); }));
    EXPECT_THROW(_check_cancelled([]() -> bool { throw RecordingCancelled(); }), RecordingCancelled);
}

namespace {

enum class FramePlant { link_at_the_frame, their_frame, link_in_place_of_frames };

}  // namespace

// A recording folder an older build left open (0777 under umask 000) in the
// data root: what another user left in it before this build closed the root
// gets no frame of the user, and no file of the user is written through it.
TEST(RecordingFilesPlanted, NoFrameIsWrittenThroughWhatAnotherUserLeft) {
    if (auto why = zephra::test::other_user_unavailable()) GTEST_SKIP() << *why;
    const mode_t old_umask = ::umask(0);
    const fs::path home = std::getenv("HOME");
    const fs::path root = home / ".zephra";
    const fs::path victim = home / ".bashrc";
    const fs::path theirs = home / "theirs";
    fs::permissions(home, fs::perms(0755));
    write_file(victim, "export PATH\n");
    fs::create_directories(theirs);
    ASSERT_EQ(::chown(theirs.c_str(), zephra::test::other_uid(), zephra::test::other_uid()), 0);
    fs::permissions(theirs, fs::perms::all);
    struct Case {
        FramePlant plant;
        const char* error;  // what the save says; "" when it lands in a fresh folder
    };
    const std::vector<Case> cases = {
        {FramePlant::link_at_the_frame, "a symbolic link"},
        {FramePlant::their_frame, "another user's file"},
        {FramePlant::link_in_place_of_frames, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.plant));
        fs::remove_all(root);
        const fs::path frames = root / "screen_recordings" / "rec_00001" / "original" / "frames";
        fs::create_directories(frames);
        for (fs::path p = frames; p != home; p = p.parent_path()) fs::permissions(p, fs::perms::all);
        const std::string frame = (frames / "frame_0000.jpg").string(), folder = frames.string(),
                          to_victim = victim.string(), to_theirs = theirs.string();
        if (c.plant == FramePlant::link_in_place_of_frames) fs::remove(frames);
        ASSERT_EQ(zephra::test::as_other_user([=] {
                      int rc = 0;
                      if (c.plant == FramePlant::link_at_the_frame) rc = ::symlink(to_victim.c_str(), frame.c_str());
                      if (c.plant == FramePlant::link_in_place_of_frames) rc = ::symlink(to_theirs.c_str(), folder.c_str());
                      if (c.plant == FramePlant::their_frame) {
                          const int fd = ::open(frame.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
                          rc = fd < 0 ? -1 : ::write(fd, "theirs", 6) == 6 ? ::close(fd) : -1;
                      }
                      return rc == 0 ? 0 : errno;
                  }),
                  "");
        zephra::paths::reload_for_tests();  // the next start closes the root
        std::string error;
        try {
            save_recording({{0, bytes("JPEG"), 0.0, {0.5, 0.5}}}, Json::array(), 1.0, 20, "00001", std::nullopt,
                           std::nullopt);
        } catch (const std::exception& e) {
            error = e.what();
        }
        EXPECT_EQ(read_file(victim), "export PATH\n");
        EXPECT_TRUE(fs::is_empty(theirs));
        if (*c.error) {
            EXPECT_NE(error.find(std::string(": ") + c.error), std::string::npos) << error;
            if (c.plant == FramePlant::their_frame) EXPECT_EQ(read_file(frame), "theirs");
        } else {
            EXPECT_EQ(error, "");
            EXPECT_FALSE(fs::is_symlink(frames));
            EXPECT_EQ(read_file(frames / "frame_0000.jpg"), "JPEG");
            struct stat st {};
            ASSERT_EQ(::lstat(frames.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0700u);
        }
    }
    ::umask(old_umask);
}
