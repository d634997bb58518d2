// Processing a saved recording with the recording runners themselves (the
// default processing hooks) against the loopback back end and gateway: the
// stored record carries the annotated description, the summary and the
// operation description the model wrote.
#include "app/agents/image_refs.h"
#include "app/screen_record/recording_files.h"
#include "app/screen_record/processing.h"
#include "net/backend/ovik_fixture.h"
#include "support/gateway_fixture.h"
#include "support/temp_home.h"
#include "support/recording_doubles.h"

#include <QBuffer>
#include <QImage>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>

using namespace zephra;
using namespace zephra::screen_record;
using namespace zephra::test;

namespace {

std::string answer(Json content_list) {
    return sse("final", Json{{"content_list", std::move(content_list)}, {"usage", Json{{"output_tokens", 3}}}});
}

struct ClipProcessing : UploadFixture {
    TempDir root{"recordings"};

    void SetUp() override {
        UploadFixture::SetUp();
        agents::reset_image_ref_hooks();
        ::setenv("OVIK_INLINE_IMAGES", "0", 1);
        reset_processing_hooks();
        set_RECORDINGS_DIR(root.path().string());
        upload_fake.on("POST", "/api/v1/file/upload", [](const Recorded& r) {
            return Reply::envelope({{"url", "https://cdn/" + r.files.at(0).filename}});
        });
        fake.on("POST", "/api/v1/video", {Reply::envelope({{"vid", "v-9"}})});
    }
    void TearDown() override {
        reset_processing_hooks();
        set_RECORDINGS_DIR(std::nullopt);
        ::unsetenv("OVIK_INLINE_IMAGES");
        UploadFixture::TearDown();
    }
    // Uploads and the model gateway both go to the second fake.
    void start_fakes() {
        fake.start();
        upload_fake.start();
        write_file(map_file, R"({"upload": "test", "llm": "test", "test_backend_url": ")" + upload_fake.url() + R"("})");
        backend::endpoint_map::set_config_path_for_tests(map_file);
        backend::endpoint_map::reload();
    }
    std::string saved() {
        std::vector<FrameTuple> f;
        for (int i = 0; i < 6; ++i) f.push_back({i, zephra::test::grey_jpeg(40 * i), i * 0.5, {0.5, 0.5}});
        const Json actions = Json::array({Json{{"type", "click"}, {"position", {0.25, 0.5}}, {"timestamp", 1.2}}});
        return save_recording(f, actions, 3.0, 20, "00007");
    }
};

}  // namespace

TEST_F(ClipProcessing, TheRunnersFillTheStoredRecord) {
    upload_fake.on("POST", "/api/v1/chat/stream",
                   {Reply::stream({answer(Json::array({tool_block(
                        "e1", "annotate_edits",
                        {{"edits", "#f_1: 空白页\n#f_2: 页面变暗\n#a_1: 点击左侧\n#f_3: 更暗\n#f_4: 最暗"}})}))}),
                    Reply::stream({answer(Json::array({text_block("用户点击了页面左侧。")}))}),
                    Reply::stream({answer(Json::array({text_block("概述：点击左侧")}))})});
    start_fakes();
    testing::internal::CaptureStdout();
    const Json rec = process_recording(saved());
    testing::internal::GetCapturedStdout();
    const std::string description = rec.value("description", "");
    EXPECT_NE(description.find("\n\t- Annotation: 空白页\n"), std::string::npos) << description;
    EXPECT_NE(description.find("Mouse Left-click at (0.2500, 0.5000)\n\t- Annotation: 点击左侧"), std::string::npos)
        << description;
    EXPECT_EQ(rec["summary"], "用户点击了页面左侧。");
    EXPECT_EQ(rec["operation_description"], "概述：点击左侧");
}

// The operation description comes from a question to the recording; when
// that question fails (the gateway refuses it, reports an error in the
// stream, or the stream breaks off) the stored record carries an empty
// operation description, never the failure's text, and the rest of the
// record is kept.
TEST_F(ClipProcessing, AFailedQuestionLeavesTheOperationDescriptionEmpty) {
    struct Case {
        const char* name;
        std::function<Reply()> failure;
    };
    const std::vector<Case> cases = {
        {"refused", [] { return Reply::with_status(400, "{\"detail\": \"bad question\"}"); }},
        {"error in the stream", [] { return Reply::stream({sse("error", Json{{"code", 500}})}); }},
        {"stream broken off",
         [] {
             Reply r = Reply::stream({sse("text_delta", "概述：点")});
             r.drop = true;
             return r;
         }},
    };
    // The annotation (the call offering annotate_edits) and the summary (the
    // call without tools) answer; the question (the call offering
    // picture_look), and any retry of it, fails the case's way.
    std::atomic<int> questions{0};
    std::atomic<std::size_t> current{0};
    upload_fake.on("POST", "/api/v1/chat/stream", [&](const Recorded& r) {
        if (r.body.find("annotate_edits") != std::string::npos)
            return Reply::stream({answer(Json::array({tool_block(
                "e1", "annotate_edits", {{"edits", "#f_1: 空白页\n#f_2: 页面变暗\n#a_1: 点击左侧"}})}))});
        if (r.body.find("picture_look") == std::string::npos)
            return Reply::stream({answer(Json::array({text_block("用户点击了页面左侧。")}))});
        ++questions;
        return cases[current].failure();
    });
    fake.on("POST", "/api/v1/video", [](const Recorded&) { return Reply::envelope({{"vid", "v-9"}}); });
    start_fakes();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        current = i;
        questions = 0;
        const std::size_t writes_before = fake.count("/api/v1/video");
        testing::internal::CaptureStdout();
        const Json rec = process_recording(saved());
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_GE(questions.load(), 1);
        EXPECT_EQ(rec["operation_description"], "");
        EXPECT_EQ(rec["summary"], "用户点击了页面左侧。") << out;
        EXPECT_NE(rec.value("description", "").find("\t- Annotation: 点击左侧"), std::string::npos);
        EXPECT_NE(out.find("operation_description failed for rec_00007: "), std::string::npos) << out;
        EXPECT_NE(out.find(" — leaving operation_description empty."), std::string::npos) << out;
        // The record stored on the back end: an empty operation description.
        ASSERT_EQ(fake.count("/api/v1/video"), writes_before + 1);
        const Json stored = sent(fake.requests().back())["info"];
        EXPECT_EQ(stored["operation_description"], "");
        EXPECT_EQ(stored["summary"], "用户点击了页面左侧。");
        EXPECT_EQ(stored["description_md"].get<std::string>().find("Error"), std::string::npos);
    }
    // The handler reads `cases` and `current`: its threads end before they go.
    upload_fake.stop();
}
