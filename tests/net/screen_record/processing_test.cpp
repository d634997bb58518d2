// Processing a saved recording against the loopback back end: keyframe
// uploads, the description, the stored record (or the local fallback),
// progress, cancellation and a recording saved under a local id.
#include "app/agents/image_refs.h"
#include "app/screen_record/recording_files.h"
#include "app/screen_record/recording_text.h"
#include "app/screen_record/processing.h"
#include "net/backend/ovik_fixture.h"
#include "support/temp_home.h"
#include "support/recording_doubles.h"

#include <QBuffer>
#include <QImage>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

using namespace zephra;
using namespace zephra::screen_record;
using namespace zephra::test;
namespace fs = std::filesystem;

namespace {

// `n` frames 0.5 s apart.
std::vector<FrameTuple> frames(int n) {
    std::vector<FrameTuple> f;
    for (int i = 0; i < n; ++i) f.push_back({i, zephra::test::grey_jpeg(10 * (i % 20)), i * 0.5, {0.5, 0.5}});
    return f;
}

struct Processing : UploadFixture {
    TempDir root{"recordings"};
    std::vector<int> progress;
    std::mutex m;
    std::atomic<bool> cancel{false};
    std::vector<std::string> annotated_with;

    void SetUp() override {
        UploadFixture::SetUp();
        agents::reset_image_ref_hooks();
        ::setenv("OVIK_INLINE_IMAGES", "0", 1);
        set_RECORDINGS_DIR(root.path().string());
        auto& h = processing_hooks();
        h.annotate = [this](const std::string& d, const Json& refs, const std::function<void(int, int)>& p,
                            const CancelCheck& c) {
            annotated_with.push_back(d);
            for (int i = 1; i <= int(refs.size()); ++i) {
                _check_cancelled(c);
                p(i, int(refs.size()));
            }
            return d + "\n\t- Annotation: done";
        };
        h.summarize = [](const std::string& d) { return "summary of " + std::to_string(d.size()) + " chars"; };
        h.ask = [](const Json& interim, const std::string& q, const CancelCheck&) {
            EXPECT_EQ(q, OPERATION_DESCRIPTION_PROMPT);
            return "ops for " + interim["rec_id"].get<std::string>();
        };
        upload_fake.on("POST", "/api/v1/file/upload", [](const Recorded& r) {
            return Reply::envelope({{"url", "https://cdn/" + r.files.at(0).filename}});
        });
    }
    void TearDown() override {
        reset_processing_hooks();
        set_RECORDINGS_DIR(std::nullopt);
        ::unsetenv("OVIK_INLINE_IMAGES");
        UploadFixture::TearDown();
    }
    void start_fakes() {
        fake.start();
        upload_fake.start();
        route_uploads_to(upload_fake.url());
    }
    Json run(const std::string& dir, std::string* final_dir = nullptr) {
        return process_recording(
            dir,
            [this](int p) {
                std::lock_guard lock(m);
                progress.push_back(p);
            },
            [this] { return cancel.load(); }, final_dir);
    }
    std::vector<Recorded> video_writes() const {
        std::vector<Recorded> out;
        for (const auto& r : fake.requests())
            if (r.path == "/api/v1/video") out.push_back(r);
        return out;
    }
};

}  // namespace

TEST_F(Processing, ARecordingBecomesItsStoredRecord) {
    fake.on("POST", "/api/v1/video", {Reply::envelope({{"vid", "v-1"}})});
    start_fakes();
    const Json actions = Json::array({Json{{"type", "click"}, {"position", {0.25, 0.5}}, {"timestamp", 1.2}},
                                      Json{{"type", "type"}, {"text", "hi"}, {"timestamp", 1.6}}});
    const std::string dir = save_recording(frames(12), actions, 6.0, 20, "00001");

    const Json rec = run(dir);

    const std::vector<long long> ids = {0, 2, 6, 10};
    EXPECT_EQ(rec["keyframe_ids"], Json(ids));
    ASSERT_EQ(annotated_with.size(), 1u);
    EXPECT_EQ(annotated_with[0],
              "Frame #f_1 at 0.0s\nFrame #f_2 at 1.0s\nAction #a_1 at 1.2s, Mouse Left-click at (0.2500, 0.5000)\n"
              "Action #a_2 at 1.6s, Type text \"hi\"\nFrame #f_3 at 3.0s\nFrame #f_4 at 5.0s");
    EXPECT_EQ(rec["description"], annotated_with[0] + "\n\t- Annotation: done");
    EXPECT_EQ(rec["image_refs"], (Json{{"#f_1", "https://cdn/frame_0000.jpg"},
                                       {"#f_2", "https://cdn/frame_0002.jpg"},
                                       {"#f_3", "https://cdn/frame_0006.jpg"},
                                       {"#f_4", "https://cdn/frame_0010.jpg"}}));
    EXPECT_EQ(rec["operation_description"], "ops for 00001");
    EXPECT_TRUE(rec["summary"].get<std::string>().starts_with("summary of "));
    std::vector<std::string> keys;
    for (auto it = rec.begin(); it != rec.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"rec_id", "duration", "keyframe_ids", "description", "summary",
                                              "operation_description", "image_refs", "vid"}));
    EXPECT_EQ(rec["vid"], "v-1");
    EXPECT_EQ(load_recording_meta(dir)["vid"], "v-1");
    EXPECT_FALSE(fs::exists(processed_dir(dir)));

    // Uploads: one JPEG per keyframe under its frame file's name.
    const auto uploads = upload_fake.requests();
    ASSERT_EQ(uploads.size(), 4u);
    for (const auto& u : uploads) {
        EXPECT_EQ(u.files.at(0).content_type, "image/jpeg");
        EXPECT_TRUE(u.files.at(0).filename.starts_with("frame_00"));
    }
    // The back-end copy carries the Markdown text last.
    const auto writes = video_writes();
    ASSERT_EQ(writes.size(), 1u);
    const Json info = sent(writes[0])["info"];
    EXPECT_EQ(std::prev(info.end()).key(), "description_md");
    EXPECT_EQ(info["description_md"], format_recording_markdown(rec["description"], rec["image_refs"]));

    // Progress: 1, each upload (k/4 x 20), 20, the annotation (20 + k/4 x 50), 70, 76, 78, 95, 99.
    EXPECT_EQ(progress, (std::vector<int>{1, 5, 10, 15, 20, 20, 32, 45, 57, 70, 70, 76, 78, 95, 99}));
}

TEST_F(Processing, WithoutTheBackEndTheRecordIsKeptLocallyAndSupersedesAnOlderOne) {
    fake.on("POST", "/api/v1/video", {Reply::json(500, {{"code", 500}, {"message", "down"}})});
    start_fakes();
    const std::string dir = save_recording(frames(3), Json::array(), 1.0, 20, "00002");
    set_recording_vid(dir, "v-old");  // an earlier run stored a record

    const Json rec = run(dir);

    EXPECT_FALSE(rec.contains("vid"));
    EXPECT_EQ(read_file(fs::path(processed_dir(dir)) / "meta.json"), utils::dump_indented(rec, 2));
    EXPECT_EQ(read_file(fs::path(processed_dir(dir)) / "description.md"),
              format_recording_markdown(rec["description"], rec["image_refs"]));
    // Readers look at "vid" first: the stale one is gone.
    EXPECT_FALSE(load_recording_meta(dir).contains("vid"));
}

TEST_F(Processing, CancelDuringUploadSendsNoFurtherImage) {
    std::atomic<int> arrived{0};
    upload_fake.on("POST", "/api/v1/file/upload", [&](const Recorded& r) {
        ++arrived;
        cancel = true;  // the user removes the chip as the first image goes out
        Reply reply = Reply::envelope({{"url", "https://cdn/" + r.files.at(0).filename}});
        reply.delay = std::chrono::milliseconds(300);
        return reply;
    });
    fake.on("POST", "/api/v1/video", {Reply::envelope({{"vid", "v-x"}})});
    start_fakes();
    // Frames 2.5 s apart: every frame is a keyframe.
    std::vector<FrameTuple> f;
    for (int i = 0; i < 30; ++i) f.push_back({i, zephra::test::grey_jpeg(i * 5), i * 2.5, {0.0, 0.0}});
    const std::string dir = save_recording(f, Json::array(), 75.0, 20, "00003");

    EXPECT_THROW(run(dir), RecordingCancelled);
    const std::size_t sent_images = upload_fake.count("/api/v1/file/upload");
    EXPECT_LE(sent_images, 10u);  // at most those already in flight
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(upload_fake.count("/api/v1/file/upload"), sent_images);  // and nothing later
    EXPECT_TRUE(video_writes().empty());
    EXPECT_FALSE(fs::exists(processed_dir(dir)));
}

TEST_F(Processing, ACancelAfterTheLastStageStoresNothing) {
    fake.on("POST", "/api/v1/video", {Reply::envelope({{"vid", "v-x"}})});
    start_fakes();
    processing_hooks().ask = [](const Json&, const std::string&, const CancelCheck&) {
        return std::string("ops");
    };
    const std::string dir = save_recording(frames(2), Json::array(), 1.0, 20, "00004");
    EXPECT_THROW(process_recording(
                     dir,
                     [this](int p) {
                         if (p == 95) cancel = true;
                     },
                     [this] { return cancel.load(); }),
                 RecordingCancelled);
    EXPECT_TRUE(video_writes().empty());
    EXPECT_FALSE(fs::exists(processed_dir(dir)));
}

TEST_F(Processing, AMissingDirectoryIsAnError) {
    start_fakes();
    EXPECT_THROW(run((root.path() / "rec_nope").string()), std::runtime_error);
    EXPECT_TRUE(progress.empty());
}

TEST_F(Processing, ALocalIdGetsItsRealIdFirst) {
    fake.on("POST", "/api/v1/recording/allocate_id", {Reply::envelope({{"rec_id", "00123"}})});
    fake.on("POST", "/api/v1/video", {Reply::envelope({{"vid", "v-2"}})});
    start_fakes();
    const std::string dir = save_recording(frames(2), Json::array(), 1.0, 20, "local_1700000000000");
    std::string final_dir;
    const Json rec = run(dir, &final_dir);
    EXPECT_EQ(final_dir, (root.path() / "rec_00123").string());
    EXPECT_FALSE(fs::exists(dir));
    EXPECT_EQ(rec["rec_id"], "00123");
    const Json meta = load_recording_meta(final_dir);
    EXPECT_EQ(meta["rec_id"], "00123");
    EXPECT_EQ(meta["vid"], "v-2");
    EXPECT_EQ(list_frames(final_dir).size(), 2u);
}

TEST_F(Processing, NarrationJoinsTheDescriptionAndKeepsTheAnnotations) {
    fake.on("POST", "/api/v1/video", {Reply::envelope({{"vid", "v-3"}})});
    fake.on("POST", "/api/v1/audio/transcribe",
            {Reply::envelope({{"segments", Json::array({Json{{"start", 1.23456}, {"end", 2.0}, {"text", "  now click  "}}})},
                              {"duration", 2.0},
                              {"language", "en"},
                              {"error", nullptr}})});
    start_fakes();
    AudioResult audio;
    audio.wav_path = "/x/audio.wav";
    audio.duration = 2.5;
    const Json actions = Json::array({Json{{"type", "click"}, {"position", {0.1, 0.1}}, {"timestamp", 1.5}}});
    const std::string dir = save_recording(frames(3), actions, 1.5, 20, "00005", std::nullopt, audio);
    write_file(fs::path(original_dir(dir)) / "audio.wav", "RIFF....WAVE");
    processing_hooks().annotate = [](const std::string& d, const Json&, const std::function<void(int, int)>&,
                                     const CancelCheck&) {
        std::string out;
        for (const auto& line : text_lines(d)) {
            out += line + "\n";
            if (line.find("Left-click") != std::string::npos) out += "\t- Annotation: clicked\n";
        }
        out.pop_back();
        return out;
    };
    const Json rec = run(dir);
    EXPECT_EQ(rec["description"],
              "Frame #f_1 at 0.0s\nFrame #f_2 at 1.0s\nAction #a_1 at 1.235s, User narrates: \"now click\"\n"
              "Action #a_2 at 1.5s, Mouse Left-click at (0.1000, 0.1000)\n\t- Annotation: clicked");
    ASSERT_TRUE(rec.contains("audio"));
    EXPECT_EQ(rec["audio"]["duration"], 2.5);
    EXPECT_EQ(rec["audio"]["url"], "https://cdn/audio.wav");
    EXPECT_EQ(rec["audio"]["transcript"].size(), 1u);
    EXPECT_EQ(load_actions(dir), actions);  // narration never reaches actions.json
}
