// The annotation runner: the edit parser and applier with their console
// lines, the description queries, the stored prompt texts and the pass loop
// against a scripted provider.
#include "app/agents/clip_notes_runner.h"
#include "app/screen_record/processing.h"
#include "support/scripted_provider.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

using namespace zephra;
using namespace zephra::agents;
using zephra::test::StepProvider;
using V = std::vector<std::string>;

namespace {

ToolCall edits_call(const std::string& edits, const std::string& id = "c1") {
    return ToolCall{id, "annotate_edits", utils::dump_text(Json{{"edits", edits}})};
}

// Frames 1..n, each followed by one action.
std::string frames(int n) {
    std::string d;
    for (int i = 1; i <= n; ++i) {
        if (i > 1) d += "\n";
        d += "Frame #f_" + std::to_string(i) + " at " + std::to_string(i) + ".0s\nAction #a_" + std::to_string(i) +
             " at " + std::to_string(i) + ".5s, Click (10, 20)";
    }
    return d;
}

// A reply annotating frames [from, to].
StepProvider::Response annotating(int from, int to) {
    std::string edits;
    for (int i = from; i <= to; ++i) edits += "#f_" + std::to_string(i) + ": 第" + std::to_string(i) + "帧\n";
    return StepProvider::make("", {edits_call(edits)});
}

std::shared_ptr<StepProvider> scripted() { return std::make_shared<StepProvider>(); }

ClipNotesRunner runner_with(std::shared_ptr<StepProvider> p, int max_iterations = MAX_ITERATIONS) {
    ClipNotesOptions o;
    o.provider = std::move(p);
    o.model = "m1";
    o.max_iterations = max_iterations;
    return ClipNotesRunner(o);
}

std::string first_text(const providers::StreamRequest& r) { return r.input_msgs[0]["content"][0]["text"]; }

}  // namespace

TEST(ClipNotesPrompts, StoredTextsDecodeToTheirFixedForms) {
    const std::string& p = NOTES_SYSTEM_PROMPT();
    EXPECT_EQ(std::count(p.begin(), p.end(), '\n'), 31);
    EXPECT_EQ(p.back(), '\n');
    EXPECT_NE(p.find("`annotate_edits`"), std::string::npos);
    EXPECT_NE(p.find("\tAction #a_12 at 23.697s, Press key Enter\n\t\t- Annotation: "), std::string::npos);

    const Json& tool = ANNOTATE_TOOL_SCHEMA();
    EXPECT_EQ(tool["name"], "annotate_edits");
    EXPECT_EQ(tool["input_schema"]["required"], Json::array({"edits"}));
    EXPECT_EQ(tool["input_schema"]["properties"]["edits"]["type"], "string");
    const std::string desc = tool["input_schema"]["properties"]["edits"]["description"];
    EXPECT_EQ(utils::dump_text(Json(test::text_lines(desc))),
              utils::dump_text(Json(V{
                  "Plain text, one annotation per line. Each line: '<id>: <annotation text>' where <id> is e.g. "
                  "'#f_3' (Frame) or '#a_5' (Action) and matches a line in the description verbatim. <annotation "
                  "text> is plain Chinese \xE2\x80\x94 do NOT prepend '- Annotation:' or any tab; the tool wraps it. "
                  "Example:",
                  "  #f_1: 用户在登录页面，光标在密码框", "  #a_1: 用户点击登录按钮", "  #f_2: 页面跳转到首页"})));
    ClipNotesOptions o;
    o.provider = scripted();
    o.model = "m";
    ClipNotesRunner r(o);
    ASSERT_EQ(r.get_tools().size(), 1u);
    EXPECT_EQ(r.get_tools()[0]["name"], "annotate_edits");
}

TEST(ClipNotesPrompts, APackedTextThatDoesNotDecodeIsAnError) {
    EXPECT_EQ(unpack_prompt_text("eJzLSM3JyQcABiwCFQ=="), "hello");
    EXPECT_THROW(unpack_prompt_text("not base64!"), std::runtime_error);
    EXPECT_THROW(unpack_prompt_text("aGVsbG8="), std::runtime_error);            // no zlib stream
    EXPECT_THROW(unpack_prompt_text("eJzLSM3JyQcABiwC"), std::runtime_error);    // cut short
}

TEST(ClipNotesText, LinesSplitAtEveryUnicodeBoundary) {
    EXPECT_EQ(_split_lines("a\nb\r\nc\rd\x0b" "e\x0c" "f\x1cg\xc2\x85h\xe2\x80\xa8i\xe2\x80\xa9j\n"),
              (V{"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"}));
    EXPECT_EQ(_split_lines("a\n\nb"), (V{"a", "", "b"}));
    EXPECT_TRUE(_split_lines("").empty());
}

TEST(ClipNotesEdits, ParserTakesTheIdAndTheTextAfterTheFirstColon) {
    struct Case {
        std::string line;
        std::vector<std::pair<std::string, std::string>> edits;
    };
    const std::vector<Case> cases = {
        {"#f_1: 打开页面", {{"#f_1", "打开页面"}}},
        {"#a_2\xEF\xBC\x9A全角冒号", {{"#a_2", "全角冒号"}}},
        {"  #f_3  :  时间 12:30 的页面  ", {{"#f_3", "时间 12:30 的页面"}}},
        {"#F_1: upper case", {}},
        {"- #f_1: bullet", {}},
        {"#f_1 no colon", {}},
        {"#f_1:    ", {}},                       // blank text is no edit
        {"#f_1:\xE3\x80\x80\xE3\x80\x80", {}},   // ideographic spaces only
        {"noise\n#f_4: 只有这一行\nmore noise", {{"#f_4", "只有这一行"}}},
        {"#f_1: a\n#f_1: b", {{"#f_1", "a"}, {"#f_1", "b"}}},
    };
    for (const auto& c : cases) {
        std::vector<std::pair<std::string, std::string>> got;
        for (const auto& e : _parse_edits_string(c.line)) got.emplace_back(e.id, e.annotation);
        EXPECT_EQ(got, c.edits) << c.line;
    }
}

TEST(ClipNotesEdits, InsertionFindsExactlyOneLineByItsPrefix) {
    const std::string d = "Frame #f_30 at 1s\nFrame #f_2 at 2s\nAction #a_1 at 2.1s, Click\nAction #a_2 at 2.2s, Type x";
    EXPECT_EQ(_apply_annotation_by_id(d, "#f_3", "x"), std::make_pair(d, false));  // only #f_30 exists
    auto [out, ok] = _apply_annotation_by_id(d, "#f_2", "第二帧");
    EXPECT_TRUE(ok);
    EXPECT_EQ(out, "Frame #f_30 at 1s\nFrame #f_2 at 2s\n\t- Annotation: 第二帧\nAction #a_1 at 2.1s, Click\n"
                   "Action #a_2 at 2.2s, Type x");
    EXPECT_FALSE(_apply_annotation_by_id(out, "#f_2", "again").second);  // never replaced
    EXPECT_FALSE(_apply_annotation_by_id(d, "#f_2", "  ").second);       // blank text
    EXPECT_FALSE(_apply_annotation_by_id(d, "f_2", "x").second);
    EXPECT_FALSE(_apply_annotation_by_id("Frame #f_1 at 1s\nFrame #f_1 at 2s", "#f_1", "x").second);

    // CR LF and a final break: LF throughout, no final break once an edit
    // lands; unchanged byte for byte when refused.
    const std::string crlf = "Frame #f_1 at 1s\r\nAction #a_1 at 1.5s, Click\r\n";
    EXPECT_EQ(_apply_annotation_by_id(crlf, "#a_1", "点击").first,
              "Frame #f_1 at 1s\nAction #a_1 at 1.5s, Click\n\t- Annotation: 点击");
    EXPECT_EQ(_apply_annotation_by_id(crlf, "#a_9", "x").first, crlf);
}

TEST(ClipNotesEdits, FrameQueriesUseTheWholeLinePatternOrThePrefix) {
    const std::string d = "Frame #f_1 at 1s\n\t- Annotation: a\nFrame #f_2 at 2s \nFrame #f_3 at 3s";
    EXPECT_EQ(_list_frame_indices(d), (std::vector<long long>{1, 3}));  // a blank after the time
    EXPECT_EQ(_first_unannotated_frame_idx(d), 3);
    EXPECT_TRUE(_frame_is_annotated(d, 1));
    EXPECT_FALSE(_frame_is_annotated(d, 2));
    EXPECT_TRUE(_apply_annotation_by_id(d, "#f_2", "x").second);  // found by its prefix
    EXPECT_EQ(_first_unannotated_frame_idx("Frame #f_1 at 1s\n\t- Annotation: a"), std::nullopt);
}

TEST(ClipNotesEdits, ApplyingCallsLogsEverySkippedCallAndRefusedEdit) {
    const std::string d = "Frame #f_1 at 1s\nAction #a_2 at 1.5s, Click\nFrame #f_3 at 2s\nFrame #f_3 at 3s";
    const std::string long_text(500, 'x');
    const std::vector<ToolCall> calls = {
        {"c1", "annotate_edit", "{}"},
        {"c2", "annotate_edits", "{not json"},
        {"c3", "annotate_edits", "{}"},
        {"c4", "annotate_edits", "[1, 2]"},
        {"c5", "annotate_edits", utils::dump_text(Json{{"edits", long_text}})},
        edits_call("#a_2: 点击\n#a_2: 又一次\n#f_9: 无\n#f_3: 两行"),
        {"c7", "annotate_edits", utils::dump_text(Json{{"edits", 5}})},
    };
    testing::internal::CaptureStdout();
    auto [out, applied] = ClipNotesRunner::_apply_tool_calls(d, calls);
    const V lines = test::text_lines(testing::internal::GetCapturedStdout());
    EXPECT_EQ(applied, 1);
    EXPECT_EQ(out, "Frame #f_1 at 1s\nAction #a_2 at 1.5s, Click\n\t- Annotation: 点击\nFrame #f_3 at 2s\nFrame #f_3 at 3s");
    const std::string red = "\x1b[31m[apply_tool_calls] ", end = "\x1b[0m";
    ASSERT_EQ(lines.size(), 9u);
    EXPECT_EQ(lines[0], red + "skipping unknown tool: 'annotate_edit'" + end);
    EXPECT_EQ(lines[1].rfind(red + "arguments not JSON: ", 0), 0u);
    EXPECT_NE(lines[1].find(" | raw='{not json'" + end), std::string::npos);
    EXPECT_EQ(lines[2], red + "'edits' must be a string, got missing" + end);
    EXPECT_EQ(lines[3], red + "arguments must be a JSON object, got array" + end);
    EXPECT_EQ(lines[4], red + "zero parseable lines in edits string (head: '" + std::string(120, 'x') + "')" + end);
    EXPECT_EQ(lines[5], red + "edit #1 rejected (already annotated): id='#a_2'" + end);
    EXPECT_EQ(lines[6], red + "edit #2 rejected (id #f_9 not in description): id='#f_9'" + end);
    EXPECT_EQ(lines[7], red + "edit #3 rejected (id #f_3 matches 2 lines (ambiguous)): id='#f_3'" + end);
    EXPECT_EQ(lines[8], red + "'edits' must be a string, got integer" + end);
}

TEST(ClipNotesLoop, NothingToDoMeansNoModelCall) {
    auto p = scripted();
    auto r = runner_with(p);
    std::vector<std::pair<int, int>> progress;
    auto cb = [&](int d, int t) { progress.emplace_back(d, t); };
    testing::internal::CaptureStdout();
    EXPECT_EQ(r.annotate("Action #a_1 at 1s, Click", Json::object(), cb), "Action #a_1 at 1s, Click");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(progress.empty());

    const std::string done = "Frame #f_1 at 1s\n\t- Annotation: a\nFrame #f_2 at 2s\n\t- Annotation: b";
    testing::internal::CaptureStdout();
    EXPECT_EQ(r.annotate(done, Json::object(), cb), done);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("[ClipNotesRunner] all annotated \xE2\x80\x94 total elapsed "),
              std::string::npos);
    EXPECT_EQ(progress, (std::vector<std::pair<int, int>>{{2, 2}}));
    EXPECT_TRUE(p->calls.empty());
    EXPECT_THROW(r.annotate(done, Json::array()), std::invalid_argument);
}

TEST(ClipNotesLoop, OnePassCoversAShortRecordingWithItsImages) {
    auto p = scripted();
    p->reply(annotating(1, 5));
    auto r = runner_with(p);
    const Json refs = {{"#f_1", "https://img/1"}, {"#f_3", "data:image/jpeg;base64,AAA"}, {"#f_9", "https://img/9"},
                       {"#f_4", nullptr}};
    testing::internal::CaptureStdout();
    const std::string out = r.annotate(frames(5), refs);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(std::count(out.begin(), out.end(), '\t'), 5);
    ASSERT_EQ(p->calls.size(), 1u);
    const auto& call = p->calls[0];
    EXPECT_EQ(call.model, "m1");
    EXPECT_FALSE(call.enable_thinking);
    EXPECT_EQ(call.system_prompt, NOTES_SYSTEM_PROMPT());
    EXPECT_EQ(call.tools, Json::array({ANNOTATE_TOOL_SCHEMA()}));
    const Json& blocks = call.input_msgs[0]["content"];
    EXPECT_EQ(blocks[0]["text"],
              "请通过 annotate_edit 工具给下面这段 description 补充注释。\n"
              "本次需要你注释的范围：Frame #f_1 到 Frame #f_5（含两端），以及这个范围内的所有 Action。其它 Frame / "
              "Action 仅作上下文。\n"
              "已经带 \"\\t- Annotation:\" 行的位置不要再次注释。\n\n"
              "=== description（完整，含已有注释）===\n" +
                  frames(5) +
                  "\n=== description 结束 ===\n\n"
                  "以下是 #f_1 到 #f_5 的关键帧图片，按顺序排列。");
    EXPECT_EQ(blocks.size(), 5u);  // #f_1 and #f_3 only: #f_9 lies outside, #f_4 has no value
    EXPECT_EQ(blocks[1], (Json{{"type", "input_text"}, {"text", "below is the image of #f_1"}}));
    EXPECT_EQ(blocks[2], (Json{{"type", "input_image"}, {"image_url", "https://img/1"}}));
    EXPECT_EQ(blocks[4]["image_url"], "data:image/jpeg;base64,AAA");
}

TEST(ClipNotesLoop, TargetRangeAndWindowFollowTheFirstFrameWithoutAnnotation) {
    struct Case {
        int x;
        std::string range, window;
    };
    for (const Case& c : std::vector<Case>{{1, "#f_1 到 Frame #f_20", "#f_1 到 #f_41"},
                                           {21, "#f_20 到 Frame #f_40", "#f_11 到 #f_61"},
                                           {70, "#f_69 到 Frame #f_89", "#f_60 到 #f_100"},
                                           {71, "#f_70 到 Frame #f_100", "#f_61 到 #f_100"},
                                           {95, "#f_94 到 Frame #f_100", "#f_85 到 #f_100"}}) {
        std::string d;
        for (int i = 1; i <= 100; ++i) {
            d += "Frame #f_" + std::to_string(i) + " at " + std::to_string(i) + "s\n";
            if (i < c.x) d += "\t- Annotation: x\n";
        }
        auto p = scripted();
        p->reply(StepProvider::make("nothing"));
        testing::internal::CaptureStdout();
        runner_with(p).annotate(d, Json::object());
        testing::internal::GetCapturedStdout();
        ASSERT_EQ(p->calls.size(), 1u);
        const std::string text = first_text(p->calls[0]);
        EXPECT_NE(text.find("范围：Frame " + c.range + "（含两端）"), std::string::npos) << c.x;
        EXPECT_NE(text.find("以下是 " + c.window + " 的关键帧图片"), std::string::npos) << c.x;
    }
}

TEST(ClipNotesLoop, AnIncompleteReplyIsFollowedUpInTheSameConversation) {
    auto p = scripted();
    p->reply(annotating(1, 8));
    p->reply(annotating(9, 20));
    p->reply(annotating(21, 25));
    auto r = runner_with(p);
    std::vector<std::pair<int, int>> progress;
    testing::internal::CaptureStdout();
    const std::string out = r.annotate(frames(25), Json::object(), [&](int d, int t) { progress.emplace_back(d, t); });
    const std::string console = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(_first_unannotated_frame_idx(out));
    ASSERT_EQ(p->calls.size(), 3u);
    // The second call carries the reply, an "ok" output and the follow-up.
    const Json& conv = p->calls[1].input_msgs;
    ASSERT_EQ(conv.size(), 4u);
    EXPECT_EQ(conv[1]["type"], "function_call");
    EXPECT_EQ(conv[2], (Json{{"type", "function_call_output"}, {"call_id", "c1"}, {"output", "ok"}}));
    EXPECT_EQ(conv[3]["role"], "user");
    EXPECT_EQ(progress, (std::vector<std::pair<int, int>>{{8, 25}, {20, 25}, {25, 25}, {25, 25}}));
    // 25 frames are within one short pass; each follow-up grows the conversation.
    EXPECT_NE(console.find("chunk #f_1..#f_25 sub 1 \xE2\x86\x92 calling LLM (images 0, conversation msgs 4"),
              std::string::npos);
    EXPECT_NE(console.find("chunk #f_1..#f_25 sub 2 \xE2\x86\x92 calling LLM (images 0, conversation msgs 7"),
              std::string::npos);
}

TEST(ClipNotesLoop, FollowUpNamesTheFirstTenMissingFramesAndTheCount) {
    auto p = scripted();
    p->reply(annotating(1, 8));
    p->reply(StepProvider::make("done"));
    testing::internal::CaptureStdout();
    runner_with(p).annotate(frames(60), Json::object());
    const std::string console = testing::internal::GetCapturedStdout();
    ASSERT_EQ(p->calls.size(), 2u);
    const Json& conv = p->calls[1].input_msgs;
    ASSERT_EQ(conv.size(), 4u);
    EXPECT_EQ(conv[3], (Json{{"role", "user"},
                             {"content",
                              "还有 #f_9, #f_10, #f_11, #f_12, #f_13, #f_14, #f_15, #f_16, #f_17, #f_18 等共 12 个 "
                              "没注释，外加它们之间的 Action。请继续在本次回复中通过多次 annotate_edit "
                              "工具调用一次性补完——还是这一轮的目标范围 #f_1..#f_20。"}}));
    // The second reply applies nothing: the run ends, keeping frames 1..8.
    EXPECT_NE(console.find("\x1b[31m[ClipNotesRunner] chunk #f_1..#f_20 sub 1: model produced no usable edits, 12 "
                           "frame(s) still missing in this chunk; aborting overall annotation.\x1b[0m"),
              std::string::npos);
    EXPECT_NE(console.find("\x1b[35m[ClipNotesRunner] chunk #f_1..#f_20 sub 1 tool calls (0):\x1b[0m"), std::string::npos);
}

TEST(ClipNotesLoop, CallLimitCancellationAndFailingCallbacks) {
    // No call at all with a limit of 0.
    auto p0 = scripted();
    testing::internal::CaptureStdout();
    EXPECT_EQ(runner_with(p0, 0).annotate(frames(3), Json::object(), {}, [] { return true; }), frames(3));
    EXPECT_NE(testing::internal::GetCapturedStdout().find("(0 LLM calls)"), std::string::npos);

    // One call, then the limit, even with work left.
    auto p1 = scripted();
    p1->reply(annotating(1, 20));
    testing::internal::CaptureStdout();
    const std::string out = runner_with(p1, 1).annotate(frames(60), Json::object(), [](int, int) {
        throw std::runtime_error("progress fails");
    });
    EXPECT_NE(testing::internal::GetCapturedStdout().find("(1 LLM calls)"), std::string::npos);
    EXPECT_EQ(_first_unannotated_frame_idx(out), 21);

    auto p2 = scripted();
    EXPECT_THROW(runner_with(p2).annotate(frames(3), Json::object(), {}, [] { return true; }),
                 screen_record::RecordingCancelled);
    EXPECT_TRUE(p2->calls.empty());

    auto p3 = scripted();
    p3->reply(annotating(1, 3));
    testing::internal::CaptureStdout();
    runner_with(p3).annotate(frames(3), Json::object(), {}, []() -> bool { throw std::runtime_error("check fails"); });
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(p3->calls.size(), 1u);
}

TEST(ClipNotesLoop, AFailedLaterCallKeepsTheAnnotationsAlreadyMade) {
    auto p = scripted();
    p->reply(annotating(1, 20));
    p->fail("gateway down");
    testing::internal::CaptureStdout();
    const std::string out = runner_with(p).annotate(frames(60), Json::object());
    const std::string console = testing::internal::GetCapturedStdout();
    EXPECT_EQ(_first_unannotated_frame_idx(out), 21);
    EXPECT_NE(console.find("LLM call failed: gateway down; keeping the annotations made so far."), std::string::npos);

    // A failure before any annotation reaches the caller.
    auto q = scripted();
    q->fail("gateway down");
    testing::internal::CaptureStdout();
    EXPECT_THROW(runner_with(q).annotate(frames(3), Json::object()), std::runtime_error);
    testing::internal::GetCapturedStdout();
}
