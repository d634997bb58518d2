// A teach-mode turn about an attached recording, for real: the chat worker's
// teach agent, the gateway provider and client against the loopback fake
// gateway, the recording's processed record read from the fake back end, and
// clip_ask_tool running its own conversation with picture_look. The question's
// events reach the receiver as tool progress while the call runs.
#include "app/agents/clip_ask_runner.h"
#include "app/agents/history_keeper.h"
#include "app/chat/chat_worker.h"
#include "app/data/paths.h"
#include "support/gateway_fixture.h"
#include "worker_turn_fixture.h"

#include <QEventLoop>
#include <QThread>
#include <QTimer>

#include <mutex>

using namespace zephra;
using namespace zephra::test;

namespace {

using V = std::vector<std::string>;

Json teach_final_event(Json content_list) { return test::final_event(std::move(content_list), 9, 2); }
std::string answer(Json content_list) { return sse("final", teach_final_event(std::move(content_list))); }

const Json kRecord = {{"rec_id", "00046"},
                      {"duration", 83.26},
                      {"description", "Frame #f_1 at 0.5s\n\t- Annotation: 桌面\nFrame #f_2 at 3.0s\n\t- Annotation: 设置窗口"},
                      {"summary", "用户打开了系统设置。"},
                      {"operation_description", "概述：打开设置"},
                      {"image_refs", {{"#f_1", "https://img.test/1.jpg"}, {"#f_2", "https://img.test/2.jpg"}}}};

struct ClipTeachTurn : WorkerTurnFixture {

    void SetUp() override {
        WorkerTurnFixture::SetUp();
        net_hooks().api_base = [this] { return fake.url(); };
        fake.on("POST", "/api/v1/memory/list", {Reply::envelope({{"entries", Json::array()}})});
        fake.on("GET", "/api/v1/video/v-46", {Reply::envelope({{"vid", "v-46"}, {"info", kRecord}})});
        write_file(paths::recordings_dir() / "rec_00046" / "original" / "meta.json", "{\"vid\": \"v-46\"}");
    }
    V run(ChatWorker& w) {
        const auto q = Qt::QueuedConnection;
        WorkerSignalLog* r = &receiver;
        QObject::connect(&w, &ChatWorker::tool_call_start, r,
                         [r](const QString& n, const QString& i) { r->add("start:" + n.toStdString() + ":" + i.toStdString()); }, q);
        QObject::connect(&w, &ChatWorker::tool_progress, r, [r](const QString& i, const QString& n, const Json& ev) {
            r->add("progress:" + i.toStdString() + ":" + n.toStdString() + ":" + ev.value("type", "") + ":" +
                   ev.value("name", "") + ev.value("text", ""));
        }, q);
        QObject::connect(&w, &ChatWorker::tool_result_ready, r, [r](const QString& i, const QString&, const QString& res) {
            r->add("result:" + i.toStdString() + ":" + res.toStdString());
        }, q);
        QObject::connect(&w, &ChatWorker::response_done, r, [r](const QString& t) { r->add("done:" + t.toStdString()); }, q);
        QObject::connect(&w, &ChatWorker::error_occurred, r, [r](const QString& t) { r->add("error:" + t.toStdString()); }, q);
        return run_to_end(w);
    }
};

// Every text of a request's messages, in order.
V texts_of(const Json& body) {
    V out;
    for (const Json& m : body.at("messages"))
        for (const Json& b : m.at("content"))
            if (b.value("type", "") == "text") out.push_back(b.value("text", ""));
    return out;
}

}  // namespace

TEST_F(ClipTeachTurn, TheRecordingNoteLeadsTheMessageAndTheQuestionRunsAsToolProgress) {
    fake.on("POST", kStreamPath,
            {Reply::stream({answer(Json::array({tool_block(
                 "c1", "clip_ask_tool", {{"rec_id", "00046"}, {"question", "第二帧打开的是什么窗口？"}})}))}),
             Reply::stream({answer(Json::array({text_block("我看一下第二帧。"),
                                                tool_block("p1", "picture_look", {{"image_id", "#f_2"}})}))}),
             Reply::stream({answer(Json::array({text_block("系统设置窗口。")}))}),
             Reply::stream({answer(Json::array({text_block("明白了，我记下了。")}))})});
    point_at_fake();
    const Json attachment = {{"type", "recording"},
                             {"rec_id", "rec_00046"},
                             {"summary", kRecord["summary"]},
                             {"operation_description", kRecord["operation_description"]},
                             {"duration", 83.26}};
    const Json msg = {{"role", "user"}, {"content", "看看这段录屏"}, {"attachments", Json::array({attachment})}};
    auto history = std::make_shared<agents::HistoryKeeper>();
    ChatWorker w(Json::array({msg}), "teach", nullptr, "conv-clip", history, msg);
    const V got = run(w);

    EXPECT_EQ(got, (V{"start:clip_ask_tool:c1", "progress:c1:clip_ask_tool:text_delta:我看一下第二帧。",
                      "progress:c1:clip_ask_tool:tool_call:picture_look", "progress:c1:clip_ask_tool:tool_result:picture_look",
                      "progress:c1:clip_ask_tool:text_delta:系统设置窗口。", "progress:c1:clip_ask_tool:final:系统设置窗口。",
                      "result:c1:系统设置窗口。", "done:明白了，我记下了。"}));

    const auto bodies = chat_bodies();
    ASSERT_EQ(bodies.size(), 4u);
    // The teach request: the note, byte for byte, in front of the user's words.
    EXPECT_EQ(texts_of(bodies[0]).at(0),
              "用户附上了一段录屏，rec_id 是 00046，总时长约 83.3 秒。\n"
              "你可以通过 clip_ask_tool(rec_id=\"00046\", question=...) "
              "来询问关于这段录屏的任何问题——它会在内部调用一个独立的视频问答 agent 看图回答。\n"
              "这段录屏的简介：用户打开了系统设置。\n"
              "下面是这段录屏的结构化操作描述（概述 / 初始状态 / 操作步骤 / 相关示教视频）：\n"
              "=== operation_description ===\n概述：打开设置\n=== end ===\n\n看看这段录屏");
    // The question's own conversation: its prompt holds the description, it
    // offers only picture_look, and the keyframe follows the tool result.
    EXPECT_NE(bodies[1].value("system_prompt", "").find("Frame #f_2 at 3.0s\n\t- Annotation: 设置窗口\n=== end ==="),
              std::string::npos);
    ASSERT_EQ(bodies[1]["tools"].size(), 1u);
    EXPECT_EQ(bodies[1]["tools"][0]["name"], "picture_look");
    EXPECT_EQ(texts_of(bodies[1]), (V{"第二帧打开的是什么窗口？"}));
    const std::string second = bodies[2].dump();
    EXPECT_NE(second.find("below is the image of #f_2"), std::string::npos) << second;
    EXPECT_NE(second.find("https://img.test/2.jpg"), std::string::npos) << second;
    // The answer went back to the teach agent as the tool's result.
    EXPECT_NE(bodies[3].dump().find("系统设置窗口。"), std::string::npos);
    bool back_end_read = false;
    for (const Recorded& r : fake.requests()) back_end_read = back_end_read || r.path == "/api/v1/video/v-46";
    EXPECT_TRUE(back_end_read);
}

TEST_F(ClipTeachTurn, AnIdThatIsNotDigitsIsRefusedBeforeAnythingIsRead) {
    fake.on("POST", kStreamPath,
            {Reply::stream({answer(Json::array({tool_block(
                 "c1", "clip_ask_tool", {{"rec_id", "rec_../../etc"}, {"question", "q"}})}))}),
             Reply::stream({answer(Json::array({text_block("好的。")}))})});
    point_at_fake();
    const Json msg = {{"role", "user"}, {"content", "问问"}};
    ChatWorker w(Json::array({msg}), "teach", nullptr, "conv-bad", std::make_shared<agents::HistoryKeeper>(), msg);
    EXPECT_EQ(run(w), (V{"start:clip_ask_tool:c1",
                         "result:c1:Error: invalid rec_id 'rec_../../etc': expected the recording's digits, e.g. '00046'.",
                         "done:好的。"}));
    EXPECT_EQ(chat_bodies().size(), 2u);
}
