#include <gtest/gtest.h>

#include "app/agents/screen_probe.h"
#include "app/utils/error_kind.h"

using namespace zephra;
using namespace zephra::agents::screen_probe;

namespace {
std::string error_of_coord(const std::string& reply) {
    try {
        _parse_coord(reply);
    } catch (const ValueError& e) {
        return e.what();
    }
    return "(no error)";
}
std::string error_of_judge(const std::string& reply) {
    try {
        return "status " + _parse_judge(reply);
    } catch (const ValueError& e) {
        return e.what();
    }
}
}  // namespace

TEST(ScreenProbeParse, GroundingReplies) {
    const struct {
        std::string reply;
        GroundingResult r;
    } cases[] = {
        {R"({"founded": true, "x": 640, "y": 360})", {true, 640, 360}},
        {R"({"founded": false, "x": 10, "y": 20})", {false, 0, 0}},
        {R"({"founded": "No"})", {false, 0, 0}},
        {R"({"founded": 0})", {false, 0, 0}},
        {R"({"founded": " FALSE "})", {false, 0, 0}},
        {R"({"founded": "maybe", "x": 3, "y": 4})", {true, 3, 4}},
        {R"({"founded": true, "x": 640.5, "y": 359.5})", {true, 640, 360}},
        {R"({"x": "12", "y": " 7 "})", {true, 12, 7}},
        {R"({"x": -2.5, "y": 3.5})", {true, -2, 4}},
        {"Sure. ```json\n{\"founded\": true, \"x\": 5, \"y\": 6}\n```", {true, 5, 6}},
        {R"({"x": "a", "y": 1} {"x": 8, "y": 9})", {true, 8, 9}},
        {R"({"founded": true} at (100, 200))", {true, 100, 200}},
        {"640\uFF0C360", {true, 640, 360}},
        {"(-5, 10)", {true, -5, 10}},
        {"\uFF11\uFF12, 7", {true, 12, 7}},
        {R"({"founded": true, "x": 5000, "y": -3})", {true, 5000, -3}},
    };
    for (const auto& c : cases) EXPECT_EQ(_parse_coord(c.reply), c.r) << c.reply;
}

TEST(ScreenProbeParse, GroundingRepliesWithoutAnAnswerFail) {
    EXPECT_EQ(error_of_coord(""), "grounding model returned empty text");
    EXPECT_EQ(error_of_coord("   "), "could not parse coordinate from grounding reply: '   '");
    EXPECT_EQ(error_of_coord(R"({"found": false})"),
              R"(could not parse coordinate from grounding reply: '{"found": false}')");
    EXPECT_EQ(error_of_coord("x=640, y=360"), "could not parse coordinate from grounding reply: 'x=640, y=360'");
    // Numbers in prose are no coordinate: neither the first pair of the text
    // nor any other is taken.
    EXPECT_EQ(error_of_coord("step 1, 2: click 100, 200"),
              "could not parse coordinate from grounding reply: 'step 1, 2: click 100, 200'");
    EXPECT_EQ(error_of_coord("Page 2 of 10, 3 results"),
              "could not parse coordinate from grounding reply: 'Page 2 of 10, 3 results'");
}

TEST(ScreenProbeParse, JudgeReplies) {
    const struct {
        std::string reply, out;
    } cases[] = {
        {R"({"status": "success"})", "status success"},
        {R"({"status": " LOADING "})", "status loading"},
        {R"({"status": true})", "status success"},
        {R"({"status": "yes"})", "status success"},
        {R"({"status": 0})", "status fail"},
        {R"({"status": "False"})", "status fail"},
        {R"({"status": "maybe"} {"status": "fail"})", "status fail"},
        {R"({"status": "loading", "status": "success"})", "status success"},
        {R"({"result": {"status": "success"}})", "status success"},
        {R"({"status": "in progress"})", "status loading"},
        {"Yes, the dialog is open.", "status success"},
        {"No.", "status fail"},
        {"YES", "status success"},
        {"It is still loading, but yes", "status loading"},
        {"incorrect", "status fail"},
        // A loading word anywhere wins, also one that says loading is over.
        {"finished loading, condition satisfied", "status loading"},
        {"The page has finished loading and the condition is satisfied", "status loading"},
        {"loading complete; yes", "status loading"},
        {"not loading, no", "status loading"},
        // Both a yes and a no word: undecidable. A negated yes word counts as
        // both, so it never reads as success.
        {"The condition is not satisfied",
         "could not parse judge status from reply: 'The condition is not satisfied'"},
        {"Yes, no errors are shown", "could not parse judge status from reply: 'Yes, no errors are shown'"},
        {"The result is not correct", "could not parse judge status from reply: 'The result is not correct'"},
        {"That isn't true", "could not parse judge status from reply: \"That isn't true\""},
        {"It does not match, false", "status fail"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of_judge(c.reply), c.out) << c.reply;
}

TEST(ScreenProbeParse, JudgeRepliesWithoutAStatusFail) {
    EXPECT_EQ(error_of_judge(""), "judge model returned empty text");
    EXPECT_EQ(error_of_judge("  "), "could not parse judge status from reply: '  '");
    EXPECT_EQ(error_of_judge(R"({"status": 1.0})"), R"(could not parse judge status from reply: '{"status": 1.0}')");
    EXPECT_EQ(error_of_judge("success"), "could not parse judge status from reply: 'success'");
    EXPECT_EQ(error_of_judge(R"({"status": "success", "detail": {"n": 1}})"),
              R"(could not parse judge status from reply: '{"status": "success", "detail": {"n": 1}}')");
    EXPECT_EQ(error_of_judge("Yes, no errors"), "could not parse judge status from reply: 'Yes, no errors'");
}

TEST(ScreenProbeParse, ModelIdsAndUserText) {
    EXPECT_EQ(_normalize_anthropic_model("claude"), "pro");
    EXPECT_EQ(_normalize_anthropic_model("anthropic"), "pro");
    EXPECT_EQ(_normalize_anthropic_model("claude-sonnet-4-6"), "claude-sonnet-4-6");
    EXPECT_EQ(_normalize_anthropic_model("Claude-sonnet-4-6"), std::nullopt);
    EXPECT_EQ(_normalize_openai_model("Claude-sonnet-4-6"), std::nullopt);
    EXPECT_EQ(_normalize_openai_model("openai"), "gpt-5.5");
    EXPECT_EQ(_normalize_openai_model("gpt-5.5"), "gpt-5.5");
    EXPECT_EQ(_normalize_openai_model("o3-mini"), "o3-mini");
    EXPECT_EQ(_normalize_openai_model("o2-x"), std::nullopt);
    EXPECT_EQ(_normalize_openai_model("chatgpt-4o"), std::nullopt);
    EXPECT_EQ(_normalize_anthropic_model("chatgpt-4o"), std::nullopt);
    EXPECT_TRUE(_is_uitars(""));
    EXPECT_TRUE(_is_uitars("ui-tars-4090"));
    EXPECT_FALSE(_is_uitars("claude"));

    EXPECT_EQ(_user_text("  ", "Target", " Save "), "## Task\n(unspecified)\n\n## Target\nSave\n");
    EXPECT_EQ(_user_text(" do it ", "Condition", ""), "## Task\ndo it\n\n## Condition\n\n");
}

TEST(ScreenProbeParse, SystemPromptsHaveTheirSizes) {
    auto lines = [](const std::string& s) { return std::count(s.begin(), s.end(), '\n'); };
    auto chars = [](const std::string& s) {
        return std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
    };
    EXPECT_EQ(lines(GROUNDING_SYSTEM), 10);
    EXPECT_EQ(chars(GROUNDING_SYSTEM), 1161);
    EXPECT_EQ(lines(JUDGE_SYSTEM), 15);
    EXPECT_EQ(chars(JUDGE_SYSTEM), 1764);
}
