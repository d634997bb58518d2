// The recording question runner against a scripted provider with the real
// picture_look tool, the processed-record reader's local sources and lenient
// JSON, and the runner's system prompt.
#include "app/agents/clip_ask_runner.h"
#include "app/screen_record/processing.h"
#include "app/tools/base.h"
#include "app/utils/text.h"
#include "support/scripted_provider.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace zephra;
using namespace zephra::agents;
using zephra::test::StepProvider;
using zephra::test::TempDir;
using zephra::test::write_file;

namespace {

const Json kRecord = {{"rec_id", "00046"},
                      {"duration", 12.34},
                      {"description", "Frame #f_1 at 0.5s\n\t- Annotation: 桌面\nFrame #f_2 at 3s\n\t- Annotation: 设置"},
                      {"summary", "打开设置"},
                      {"operation_description", ""},
                      {"image_refs", {{"#f_1", "https://img/1"}, {"#f_2", "https://img/2"}}},
                      {"other", 1}};

struct Events {
    std::vector<QAEvent> got;
    QACallback sink() {
        return [this](const QAEvent& e) { got.push_back(e); };
    }
    std::vector<std::string> types() const {
        std::vector<std::string> t;
        for (const auto& e : got) t.push_back(e.type);
        return t;
    }
};

struct ClipAsk : ::testing::Test {
    std::shared_ptr<StepProvider> p = std::make_shared<StepProvider>();
    void SetUp() override { tools::ToolRegistry::reset_for_tests(std::vector<std::string>{"picture_look"}); }
    void TearDown() override { tools::ToolRegistry::reset_for_tests(); }
    ClipAskRunner runner(Json record = kRecord, int max_iterations = MAX_QA_ITERATIONS) {
        ClipAskOptions o;
        o.processed_meta = std::move(record);
        o.provider = p;
        o.model = "m2";
        o.max_iterations = max_iterations;
        return ClipAskRunner(std::move(o));
    }
    ToolCall look(const std::string& id, const std::string& frame) {
        return ToolCall{id, "picture_look", utils::dump_text(Json{{"image_id", frame}})};
    }
};

}  // namespace

TEST_F(ClipAsk, ARecordIsReadIntoTheSystemPrompt) {
    const auto r = runner();
    EXPECT_EQ(r.rec_id, "00046");
    EXPECT_EQ(r.image_refs.size(), 2u);
    EXPECT_EQ(r.processed_meta["other"], 1);
    const std::string tmpl = SYSTEM_PROMPT_TEMPLATE();
    EXPECT_EQ(utils::count_code_points(tmpl), 368u);
    EXPECT_EQ(tmpl.rfind("=== description ===\n{description}\n=== end ===\n"), tmpl.size() - 46);
    std::string expected = tmpl;
    expected.replace(expected.find("{description}"), 13, kRecord["description"].get<std::string>());
    EXPECT_EQ(r.system_prompt(), expected + "\n（这段录屏总时长约 12.3 秒。）");

    Json other = kRecord;
    other.erase("rec_id");
    other["duration"] = "-2";
    other["description"] = "{x} {description}";
    other["operation_description"] = "概述：…";
    const auto r2 = runner(other);
    EXPECT_EQ(r2.rec_id, "?");
    const std::string prompt = r2.system_prompt();
    EXPECT_NE(prompt.find("\n{x} {description}\n=== end ===\n\n（这段录屏总时长约 -2.0 秒。）\n下面是这段录屏的结构化操作描述"
                          "（概述 / 初始状态 / 操作步骤 / 相关示教视频）：\n=== operation_description ===\n概述：…\n=== end ==="),
              std::string::npos);
    other["duration"] = 0;
    other["operation_description"] = nullptr;
    EXPECT_EQ(runner(other).system_prompt().find("总时长"), std::string::npos);
    other["duration"] = "long";
    EXPECT_THROW(runner(other), std::invalid_argument);
    EXPECT_THROW(ClipAskRunner(ClipAskOptions{}), std::invalid_argument);
}

TEST_F(ClipAsk, BlankQuestionDoesNothing) {
    Events ev;
    testing::internal::CaptureStdout();
    EXPECT_EQ(runner().ask(" \xE3\x80\x80", ev.sink(), [] { return true; }), "");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(ev.got.empty());
    EXPECT_TRUE(p->calls.empty());
}

TEST_F(ClipAsk, APlainReplyIsTheAnswer) {
    p->reply(StepProvider::make("  打开了设置。 "));
    Events ev;
    testing::internal::CaptureStdout();
    EXPECT_EQ(runner().ask(" 用户做了什么？ ", ev.sink()), "打开了设置。");
    const std::string console = testing::internal::GetCapturedStdout();
    EXPECT_EQ(ev.types(), (std::vector<std::string>{"text_delta", "final"}));
    EXPECT_EQ(ev.got[1].text, "打开了设置。");
    ASSERT_EQ(p->calls.size(), 1u);
    EXPECT_EQ(p->calls[0].input_msgs, Json::array({Json{{"role", "user"},
                                                        {"content", Json::array({Json{{"type", "input_text"},
                                                                                      {"text", "用户做了什么？"}}})}}}));
    EXPECT_EQ(p->calls[0].model, "m2");
    EXPECT_FALSE(p->calls[0].enable_thinking);
    EXPECT_EQ(p->calls[0].tools.size(), 1u);
    EXPECT_EQ(p->calls[0].tools[0]["name"], "picture_look");
    EXPECT_NE(console.find("\x1b[33m[ClipAskRunner 00046] iter 0 \xE2\x80\x94 LLM "), std::string::npos);
    EXPECT_NE(console.find("s | text 9 chars | tool_calls 0\x1b[0m"), std::string::npos);
    EXPECT_NE(console.find("[ClipAskRunner 00046] done after 1 LLM calls, total "), std::string::npos);
}

TEST_F(ClipAsk, LookedAtKeyframesFollowTheToolOutputsAsOneUserItem) {
    p->reply(StepProvider::make("看一下", {look("t1", "#f_2"), look("t2", " #f_1 "),
                                               ToolCall{"t3", "shell_run", "{}"}, ToolCall{"t4", "picture_look", "{bad"},
                                               ToolCall{"t5", "picture_look", "[1]"}, ToolCall{"t6", "picture_look", ""}}));
    p->reply(StepProvider::make("第二帧是设置页。"));
    Events ev;
    testing::internal::CaptureStdout();
    EXPECT_EQ(runner().ask("第二帧是什么？", ev.sink()), "第二帧是设置页。");
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(ev.types(), (std::vector<std::string>{"text_delta", "tool_call", "tool_result", "tool_call", "tool_result",
                                                    "tool_call", "tool_result", "tool_call", "tool_result", "tool_call",
                                                    "tool_result", "tool_call", "tool_result", "text_delta", "final"}));
    EXPECT_EQ(ev.got[1].arguments, "{\"image_id\": \"#f_2\"}");
    EXPECT_EQ(ev.got[11].arguments, "{}");
    EXPECT_EQ(ev.got[2].result, "Image #f_2 attached in the next user message.");
    EXPECT_EQ(ev.got[6].result, "Error: unknown tool 'shell_run'");
    EXPECT_EQ(ev.got[8].result, "Error: image_id must look like '#f_N' (got '')");  // not JSON: an empty object
    EXPECT_EQ(ev.got[10].result, "Error: tool arguments must be a JSON object");
    EXPECT_EQ(ev.got[2].call_id, "t1");

    ASSERT_EQ(p->calls.size(), 2u);
    const Json& in = p->calls[1].input_msgs;
    // question, message, six function calls, six outputs, the images.
    ASSERT_EQ(in.size(), 15u);
    EXPECT_EQ(in[8], (Json{{"type", "function_call_output"},
                           {"call_id", "t1"},
                           {"output", "Image #f_2 attached in the next user message."}}));
    EXPECT_EQ(in[14], (Json{{"role", "user"},
                            {"content", Json::array({Json{{"type", "input_text"}, {"text", "below is the image of #f_2"}},
                                                     Json{{"type", "input_image"}, {"image_url", "https://img/2"}},
                                                     Json{{"type", "input_text"}, {"text", "below is the image of #f_1"}},
                                                     Json{{"type", "input_image"}, {"image_url", "https://img/1"}}})}}));
}

TEST_F(ClipAsk, AQuestionWithoutAnAnswerIsAFailure) {
    // The limit: the message goes out as "final" and is thrown, never returned.
    p->when_empty = [this] { return StepProvider::make("", {look("t", "#f_1")}); };
    Events ev;
    testing::internal::CaptureStdout();
    try {
        runner(kRecord, 3).ask("q", ev.sink());
        ADD_FAILURE() << "no failure";
    } catch (const ClipAskFailed& e) {
        EXPECT_STREQ(e.what(), "[ClipAskRunner] reached max_iterations=3 without a final answer.");
    }
    EXPECT_EQ(p->calls.size(), 3u);
    EXPECT_EQ(ev.got.back().type, "final");
    EXPECT_EQ(ev.got.back().text, "[ClipAskRunner] reached max_iterations=3 without a final answer.");
    EXPECT_THROW(runner(kRecord, 0).ask("q"), ClipAskFailed);
    EXPECT_EQ(p->calls.size(), 3u);

    auto q = std::make_shared<StepProvider>();
    q->reply(StepProvider::make("", {look("t", "#f_1")}));
    q->fail("upstream 502");
    p = q;
    Events ev2;
    try {
        runner().ask("q", ev2.sink());
        ADD_FAILURE() << "no failure";
    } catch (const ClipAskFailed& e) {
        EXPECT_STREQ(e.what(), "[ClipAskRunner] LLM call failed: upstream 502");
    }
    const std::string console = testing::internal::GetCapturedStdout();
    EXPECT_NE(console.find("\x1b[31m[ClipAskRunner] LLM call failed: upstream 502\x1b[0m"), std::string::npos);
    EXPECT_EQ(ev2.types(), (std::vector<std::string>{"tool_call", "tool_result", "final"}));
}

TEST_F(ClipAsk, CancellationComesBeforeAModelCallAndFailingListenersAreIgnored) {
    EXPECT_THROW(runner().ask("q", {}, [] { return true; }), screen_record::RecordingCancelled);
    EXPECT_TRUE(p->calls.empty());
    p->reply(StepProvider::make("答案"));
    testing::internal::CaptureStdout();
    EXPECT_EQ(runner().ask("q", [](const QAEvent&) { throw std::runtime_error("ui gone"); },
                           []() -> bool { throw std::runtime_error("check gone"); }),
              "答案");
    testing::internal::GetCapturedStdout();
}

TEST(ClipRecordFiles, LenientJsonAndTheLocalSources) {
    TempDir dir("rec");
    struct Case {
        std::string bytes;
        Json expected;
    };
    const std::vector<Case> cases = {
        {"{\"a\": \"x\ty\nz\"}", Json{{"a", "x\ty\nz"}}},
        {"{\"d\": NaN, \"e\": -Infinity, \"s\": \"NaN\"}", nullptr},
        {"[1, 2]", Json::object()},
        {"{broken", Json::object()},
        {"{\"a\": \"\xff\"}", Json::object()},
    };
    for (const auto& c : cases) {
        write_file(dir / "f.json", c.bytes);
        const Json got = _read_json(dir / "f.json");
        if (c.expected.is_null()) {
            EXPECT_TRUE(std::isnan(got["d"].get<double>()));
            EXPECT_TRUE(std::isinf(got["e"].get<double>()) && got["e"].get<double>() < 0);
            EXPECT_EQ(got["s"], "NaN");
        } else {
            EXPECT_EQ(got, c.expected) << c.bytes;
        }
    }
    EXPECT_EQ(_read_json(dir / "missing.json"), Json::object());
    EXPECT_EQ(_read_json(dir.path()), Json::object());

    // No vid anywhere: the local copy; none at all: not found.
    const std::string rec = (dir / "rec_00046").string();
    try {
        load_processed_meta(rec);
        ADD_FAILURE();
    } catch (const ProcessedMetaNotFound& e) {
        EXPECT_EQ(std::string(e.what()), "no processed video info for recording dir: " + rec);
    }
    write_file(dir / "rec_00046/original/meta.json", "{\"vid\": \"\"}");
    write_file(dir / "rec_00046/processed/info.json", "{\"vid\": null}");
    write_file(dir / "rec_00046/processed/meta.json", "[\"not an object\"]");
    EXPECT_EQ(load_processed_meta(rec), Json::object());
    write_file(dir / "rec_00046/processed/meta.json", kRecord.dump());
    EXPECT_EQ(load_processed_meta(rec), kRecord);

    ClipAskOptions o;
    o.rec_dir = rec;
    o.provider = std::make_shared<StepProvider>();
    EXPECT_EQ(ClipAskRunner(o).summary, "打开设置");
}
