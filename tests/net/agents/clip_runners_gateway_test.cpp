// The recording runners over the real gateway provider against the loopback
// fake gateway, in the order processing uses them: the annotation runner adds
// its lines, the summary runner writes the summary and the question runner
// answers the operation-description question. The processed-record reader
// follows a recording's back-end pointer.
#include "app/agents/clip_ask_runner.h"
#include "app/agents/clip_digest_runner.h"
#include "app/agents/clip_notes_runner.h"
#include "support/gateway_fixture.h"

using namespace zephra;
using namespace zephra::agents;
using namespace zephra::test;

namespace {

Json final_event(Json content_list) { return test::final_event(std::move(content_list), 40, 5); }
std::string answer(Json content_list) { return sse("final", final_event(std::move(content_list))); }

struct ClipRunnersGateway : GatewayFixture {
    void SetUp() override {
        GatewayFixture::SetUp();
        net_hooks().api_base = [this] { return fake.url(); };
    }
    void point_at_fake() {
        fake.start();
        write_file(map_file(), "{\"llm\": \"test\", \"test_backend_url\": \"" + fake.url() + "\"}");
    }
    std::vector<Json> chat_bodies() const {
        std::vector<Json> out;
        for (const Recorded& r : fake.requests())
            if (r.path == kStreamPath) out.push_back(Json::parse(r.body));
        return out;
    }
};

}  // namespace

TEST_F(ClipRunnersGateway, AnnotationSummaryAndOperationDescriptionAreFilled) {
    const std::string description =
        "Frame #f_1 at 0.5s\nAction #a_1 at 1.2s, Click (100, 200)\nFrame #f_2 at 3.0s\nAction #a_2 at 3.4s, Type 'hi'";
    fake.on("POST", kStreamPath,
            {Reply::stream({answer(Json::array({tool_block(
                 "e1", "annotate_edits", {{"edits", "#f_1: 桌面\n#a_1: 点击开始菜单\n#f_2: 设置窗口\n#a_2: 输入 hi"}})}))}),
             Reply::stream({answer(Json::array({text_block(" 用户打开设置并输入了文字。 ")}))}),
             Reply::stream({answer(Json::array({text_block("概述：打开设置")}))})});
    point_at_fake();
    testing::internal::CaptureStdout();
    const Json refs = {{"#f_1", "https://img.test/1.jpg"}, {"#f_2", "https://img.test/2.jpg"}};
    std::vector<std::pair<int, int>> progress;
    const std::string annotated =
        ClipNotesRunner().annotate(description, refs, [&](int d, int t) { progress.emplace_back(d, t); });
    const std::string summary = ClipDigestRunner().summarize(annotated);
    Json record = {{"rec_id", "00046"}, {"description", annotated}, {"summary", summary}, {"image_refs", refs}};
    ClipAskOptions o;
    o.processed_meta = record;
    const std::string op = ClipAskRunner(o).ask("请写出结构化操作描述");
    testing::internal::GetCapturedStdout();

    EXPECT_EQ(annotated,
              "Frame #f_1 at 0.5s\n\t- Annotation: 桌面\nAction #a_1 at 1.2s, Click (100, 200)\n\t- Annotation: "
              "点击开始菜单\nFrame #f_2 at 3.0s\n\t- Annotation: 设置窗口\nAction #a_2 at 3.4s, Type 'hi'\n\t- "
              "Annotation: 输入 hi");
    EXPECT_EQ(progress, (std::vector<std::pair<int, int>>{{2, 2}, {2, 2}}));
    EXPECT_EQ(summary, "用户打开设置并输入了文字。");
    EXPECT_EQ(op, "概述：打开设置");

    const auto bodies = chat_bodies();
    ASSERT_EQ(bodies.size(), 3u);
    // Annotation: its tool, the keyframes with captions, no reasoning.
    EXPECT_EQ(bodies[0]["tools"][0]["name"], "annotate_edits");
    EXPECT_FALSE(bodies[0].contains("thinking")) << bodies[0].dump();
    const std::string first = bodies[0]["messages"].dump();
    EXPECT_NE(first.find("below is the image of #f_2"), std::string::npos);
    EXPECT_NE(first.find("https://img.test/2.jpg"), std::string::npos);
    // Summary: no tools, the annotated description between its markers.
    EXPECT_TRUE(!bodies[1].contains("tools") || bodies[1]["tools"].empty()) << bodies[1].dump();
    EXPECT_EQ(bodies[1]["messages"][0]["content"][0].value("text", ""),
              "下面是一段录屏的完整描述（带注释）。请根据它写一段总结：\n\n=== description ===\n" + annotated +
                  "\n=== end ===");
    // Question: the annotated description in the system prompt.
    EXPECT_NE(bodies[2].value("system_prompt", "").find(annotated + "\n=== end ==="), std::string::npos);
}

TEST_F(ClipRunnersGateway, AFailingGatewayLeavesNoSummaryAndNoAnswer) {
    fake.on("POST", kStreamPath, {Reply::with_status(400, "{\"detail\": \"bad\"}")});
    point_at_fake();
    testing::internal::CaptureStdout();
    EXPECT_EQ(ClipDigestRunner().summarize("Frame #f_1 at 1s"), "");
    ClipAskOptions o;
    o.processed_meta = Json{{"description", "Frame #f_1 at 1s"}};
    EXPECT_THROW(ClipAskRunner(o).ask("q"), ClipAskFailed);
    EXPECT_THROW(ClipNotesRunner().annotate("Frame #f_1 at 1s", Json::object()), std::runtime_error);
    testing::internal::GetCapturedStdout();
}

TEST_F(ClipRunnersGateway, TheBackEndRecordWinsAndItsErrorsPassThrough) {
    TempDir dir("rec");
    const Json record = {{"rec_id", "00046"}, {"summary", "来自后端"}};
    fake.on("GET", "/api/v1/video/v-46", {Reply::envelope({{"vid", "v-46"}, {"info", record}})});
    fake.on("GET", "/api/v1/video/v-gone", {Reply::with_status(404, "{\"detail\": \"no\"}")});
    fake.start();
    write_file(dir / "a/original/meta.json", "{\"vid\": \"v-46\"}");
    write_file(dir / "a/processed/meta.json", "{\"summary\": \"本地\"}");
    EXPECT_EQ(load_processed_meta((dir / "a").string()), record);

    write_file(dir / "b/original/meta.json", "{}");
    write_file(dir / "b/processed/info.json", "{\"vid\": \"v-gone\"}");
    write_file(dir / "b/processed/meta.json", "{\"summary\": \"本地\"}");
    try {
        load_processed_meta((dir / "b").string());
        ADD_FAILURE() << "no error";
    } catch (const ProcessedMetaNotFound&) {
        ADD_FAILURE() << "a back-end error is not 'not processed'";
    } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()), "video not found: v-gone");
    }
}
