// Reading one-shot grounding and judging replies, the system text, the image
// scale setting and which endpoints may receive screenshots.

#include <gtest/gtest.h>

#include "app/agents/uitars/probe_runner.h"

#include <cstdlib>

using namespace zephra::agents::uitars;

TEST(ProbeRunnerParse, CoordinatePairs) {
    using P = std::optional<std::pair<double, double>>;
    const struct {
        const char* reply;
        P xy;
    } cases[] = {
        {"Action: click(start_box='<|box_start|>(640,360)<|box_end|>')", std::make_pair(640.0, 360.0)},
        // Square brackets in the click line: the first pair anywhere.
        {"Action: click(start_box='[10,20]') and (5, 6)", std::make_pair(5.0, 6.0)},
        {"(-3.5, 7)", std::make_pair(-3.5, 7.0)},
        {"Thought: at ( 1 , 2 ).\nAction: click(start_box='(30,40)')", std::make_pair(30.0, 40.0)},
        {"(+3, 4)", std::nullopt},
        {"(1e3, 2)", std::nullopt},
        {"(.5, 1)", std::nullopt},
        {"(100,200,300,400)", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(_parse_xy_from_prediction(c.reply), c.xy) << c.reply;
    EXPECT_EQ(_parse_xy_from_click_line("Thought: (1, 2)\nAction: not_found()"), P());
    EXPECT_TRUE(_is_not_found("action : NOT_FOUND( )"));
    EXPECT_FALSE(_is_not_found("the target was not found"));
    EXPECT_FALSE(_is_not_found(""));
}

TEST(ProbeRunnerParse, JudgeReplies) {
    const struct {
        const char* reply;
        std::optional<std::string> status;
    } cases[] = {
        {"Status: Success", "success"},
        {"STATUS:loading", "loading"},
        {"Status: Loading...", "loading"},
        {"Status: Failed", "fail"},
        {"Status: Succeeded", std::nullopt},
        {"Result: Yes", "success"},
        {"Result: No", "fail"},
        {"still loading, the condition is satisfied", "loading"},
        // A loading word anywhere decides before any yes or no word.
        {"finished loading, condition satisfied", "loading"},
        {"loading complete, the dialog matches", "loading"},
        {"I know nothing. Note", std::nullopt},
        {"Status: Fail\nStatus: Success", "fail"},
        {"Status: Success, still loading, no", "success"},
        {"Yes, no errors are shown", std::nullopt},
        // "satisfied" is a yes word and "not satisfied" a no word: undecidable.
        {"The condition is not satisfied", std::nullopt},
        // Any negated yes word is undecidable too, never a success.
        {"It is not correct", std::nullopt},
        {"That isn't true", std::nullopt},
        {"Status: Failed", "fail"},
        {"the task failed", "fail"},
        {"success", "success"},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(_parse_judge(c.reply), c.status) << c.reply;
}

TEST(ProbeRunnerParse, SystemTextAndImageScale) {
    EXPECT_EQ(_build_system("P\n", "  task \n"), "P\ntask\n");
    EXPECT_EQ(_build_system("P\n", " \n "), "P\n\n");
    EXPECT_EQ(GROUNDING_SYSTEM_PROMPT.substr(GROUNDING_SYSTEM_PROMPT.size() - 20), "## User Instruction\n");
    EXPECT_EQ(JUDGE_SYSTEM_PROMPT.substr(JUDGE_SYSTEM_PROMPT.size() - 20), "## User Instruction\n");
    ::unsetenv("UITARS_IMAGE_SCALE");
    EXPECT_EQ(_image_scale(), 0.5);
    const std::pair<const char*, double> cases[] = {{"", 0.5}, {"half", 0.5}, {"1", 1.0}, {" 0.75 ", 0.75}, {"0", 0.0}};
    for (const auto& [text, scale] : cases) {
        ::setenv("UITARS_IMAGE_SCALE", text, 1);
        EXPECT_EQ(_image_scale(), scale) << text;
    }
    ::unsetenv("UITARS_IMAGE_SCALE");
}

TEST(ProbeRunnerParse, EndpointsThatMayReceiveScreenshots) {
    const std::pair<const char*, bool> cases[] = {
        {"https://models.example/v1", true},   {"HTTPS://models.example/v1", true},
        {"http://127.0.0.1:8003/v1", true},    {"http://127.1.2.3:8003/v1", true},
        {"http://localhost:8003/v1", true},    {"http://[::1]:8003/v1", true},
        {"http://10.0.0.7:8003/v1", false},    {"http://127.evil.example/v1", false},
        {"http://127.0.0.1.evil.example/v1", false}, {"http://127.0.0.1@evil.example/v1", false},
        {"http://127.0.0.300/v1", false},      {"ftp://127.0.0.1/v1", false},
        {"", false},
    };
    for (const auto& [url, ok] : cases) EXPECT_EQ(_endpoint_may_receive_screenshots(url), ok) << url;
}
