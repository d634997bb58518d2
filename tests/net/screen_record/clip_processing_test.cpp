// Processing a saved recording with the recording runners themselves (the
// default processing hooks) against the loopback back end and gateway: the
// stored record carries the annotated description, the summary and the
// operation description the model wrote.
#include "app/agents/image_refs.h"
#include "app/screen_record/recorder.h"
#include "net/ovik/ovik_fixture.h"
#include "support/gateway_fixture.h"
#include "support/temp_home.h"

#include <QBuffer>
#include <QImage>
#include <gtest/gtest.h>

using namespace zephra;
using namespace zephra::screen_record;
using namespace zephra::test;

namespace {

JpegBytes jpeg(int shade) {
    QImage img(16, 12, QImage::Format_RGB888);
    img.fill(QColor(shade, shade, shade));
    QByteArray out;
    QBuffer buf(&out);
    buf.open(QIODevice::WriteOnly);
    img.save(&buf, "JPG", 85);
    return std::make_shared<const std::vector<std::uint8_t>>(out.begin(), out.end());
}

std::string answer(Json content_list) {
    return sse("final", Json{{"content_list", std::move(content_list)}, {"usage", Json{{"output_tokens", 3}}}});
}
Json text_block(const std::string& text) { return Json{{"type", "text"}, {"text", text}}; }
Json tool_block(const std::string& id, const std::string& name, Json input) {
    return Json{{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", std::move(input)}};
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
        clients::endpoint_map::set_config_path_for_tests(map_file);
        clients::endpoint_map::reload();
    }
    std::string saved() {
        std::vector<FrameTuple> f;
        for (int i = 0; i < 6; ++i) f.push_back({i, jpeg(40 * i), i * 0.5, {0.5, 0.5}});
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
