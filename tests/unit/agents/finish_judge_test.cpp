#include <gtest/gtest.h>

#include "app/agents/finish_judge.h"

#include <string>
#include <vector>

using zephra::Json;
using zephra::agents::CheckerAnswerError;
using zephra::agents::FinishJudge;
namespace providers = zephra::agents::providers;

namespace {

class ScriptedProvider final : public providers::Provider {
public:
    std::string answer;
    std::vector<providers::OneShotRequest> requests;

    std::string default_model() const override { return "default-m"; }
    bool supports_continuation() const override { return false; }
    Json format_tools(const Json& t, bool) const override { return t; }
    providers::ProviderResponse stream_response(providers::StreamRequest, const providers::EventSink&,
                                                const providers::StopCheck&) override {
        throw std::logic_error("not used");
    }
    std::string create_response(const providers::OneShotRequest& r) override {
        requests.push_back(r);
        return answer;
    }
};

const char* kObject = R"({"user_task": "t", "actions_taken": "a", "completed": false, "needs_user": false, "feedback": "f", "extra": 1})";

}  // namespace

TEST(FinishJudge, ParsesTheVerdictObject) {
    const std::vector<std::string> answers = {
        std::string("```json\n") + kObject + "\n```",
        std::string("```\n") + kObject + "\n```",
        std::string("```JSON\n") + kObject + "\n```",        // capital tag: brace fallback
        std::string("Here is my verdict: ") + kObject + " done",
        std::string("```json\n") + kObject,                  // no closing fence
        kObject,
    };
    for (const auto& a : answers) {
        Json v = FinishJudge::_parse_result(a);
        EXPECT_EQ(v, Json::parse(kObject)) << a;
        EXPECT_EQ(v.begin().key(), "user_task");
    }
}

TEST(FinishJudge, UnreadableAnswerIsAFailedCheck) {
    const std::string longer(250, 'x');
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"no braces here", "Checker output parse error. Raw: no braces here"},
        {longer, "Checker output parse error. Raw: " + longer.substr(0, 200)},
        {"{not json}", "Checker output parse error. Raw: {not json}"},
    };
    for (const auto& [answer, message] : cases) {
        try {
            FinishJudge::_parse_result(answer);
            ADD_FAILURE() << answer;
        } catch (const CheckerAnswerError& e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
    }
    // Valid JSON that is not an object is no verdict either.
    for (const char* answer : {"[1, 2]", "```json\n\"done\"\n```", "null"})
        EXPECT_THROW(FinishJudge::_parse_result(answer), CheckerAnswerError) << answer;
}

TEST(FinishJudge, SendsTranscriptAndScreenshots) {
    ScriptedProvider p;
    p.answer = std::string("```json\n") + kObject + "\n```";
    FinishJudge judge(p);
    EXPECT_EQ(judge.model, "default-m");
    EXPECT_EQ(judge.check("transcript", {"s1", "s2"})["feedback"], "f");
    ASSERT_EQ(p.requests.size(), 1u);
    const auto& r = p.requests[0];
    EXPECT_EQ(r.model, "default-m");
    EXPECT_EQ(r.system_prompt, std::string(zephra::agents::CHECKER_SYSTEM_PROMPT()));
    EXPECT_EQ(r.input_msgs, Json::parse(R"([{"role": "user", "content": [
        {"type": "input_text", "text": "transcript"},
        {"type": "input_image", "image_url": "s1"},
        {"type": "input_image", "image_url": "s2"}]}])"));

    FinishJudge other(p, std::string("m2"));
    other.check("t");
    EXPECT_EQ(p.requests[1].model, "m2");
    EXPECT_EQ(p.requests[1].input_msgs[0]["content"].size(), 1u);
    for (const char* key : {"\"user_task\"", "\"actions_taken\"", "\"completed\"", "\"needs_user\"", "\"feedback\"", "```json"})
        EXPECT_NE(zephra::agents::CHECKER_SYSTEM_PROMPT().find(key), std::string_view::npos) << key;
}
