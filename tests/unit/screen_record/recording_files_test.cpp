// The recording directory: the files a stop writes and how they read back.
#include "app/screen_record/recording_files.h"
#include "app/screen_record/processing.h"
#include "app/utils/error_kind.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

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
