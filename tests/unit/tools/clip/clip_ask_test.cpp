// clip_ask_tool: the recording lookup (ids refused unless they are digits),
// the error texts before a question runs, and a question answered by a
// scripted provider with its events forwarded to the call's progress sink.
#include "app/agents/clip_ask_runner.h"
#include "app/data/paths.h"
#include "app/tools/clip/clip_ask.h"
#include "app/utils/quoted_text.h"
#include "app/utils/text.h"
#include "support/scripted_provider.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

using namespace zephra;
using namespace zephra::tools;
using zephra::test::StepProvider;
using zephra::test::TempDir;
using zephra::test::write_file;

namespace {

struct ClipAskTool_ : ::testing::Test {
    TempDir root{"recordings"};
    std::shared_ptr<StepProvider> p = std::make_shared<StepProvider>();
    void SetUp() override {
        ToolRegistry::reset_for_tests(std::vector<std::string>{"clip_ask", "picture_look"});
        set_recordings_dir_override(root.path().string());
        ClipAskTool::set_default_provider(p);
    }
    void TearDown() override {
        ClipAskTool::set_default_provider(nullptr);
        set_recordings_dir_override(std::nullopt);
        ToolRegistry::reset_for_tests();
    }
    void processed(const std::string& id, const Json& record) {
        write_file(root / ("rec_" + id) / "processed" / "meta.json", record.dump());
    }
    std::string ask(const Json& input, std::vector<Json>* events = nullptr) {
        SharedToolState state;
        if (events) state.callback = [events](const Json& e) { events->push_back(e); };
        return ToolRegistry::execute(TOOL_NAME, input, &state).get<std::string>();
    }
};

}  // namespace

TEST_F(ClipAskTool_, TheDefinitionTheModelReads) {
    const Json s = ToolRegistry::get("clip_ask_tool")->schema();
    EXPECT_EQ(utils::dump_text(s["input_schema"]),
              "{\"type\": \"object\", \"required\": [\"rec_id\", \"question\"], \"properties\": {\"rec_id\": {\"type\": "
              "\"string\", \"description\": \"Recording id \xE2\x80\x94 exactly 5 digits, e.g. '00046'. Do NOT include "
              "any 'rec_' prefix.\", \"pattern\": \"^\\\\d{5}$\"}, \"question\": {\"type\": \"string\", \"description\": "
              "\"Self-contained question about the recording. The sub-agent does NOT see the parent conversation, so "
              "include any context the question relies on.\"}}}");
    const std::string description = s["description"];
    EXPECT_EQ(std::count(description.begin(), description.end(), '\n'), 2);
    EXPECT_EQ(ToolRegistry::get("clip_ask_tool")->timeout(), 600.0);
}

TEST_F(ClipAskTool_, RecordingIdsMustBeDigitsInsideTheRecordingsFolder) {
    EXPECT_EQ(resolve_rec_dir(" rec_00046 "), (root / "rec_00046").string());
    EXPECT_EQ(resolve_rec_dir("00046", "/elsewhere"), "/elsewhere/rec_00046");
    set_recordings_dir_override(std::nullopt);
    EXPECT_EQ(resolve_rec_dir("7"), (paths::recordings_dir() / "rec_7").string());
    set_recordings_dir_override(root.path().string());

    std::filesystem::create_directories(root / "rec_..");
    for (const std::string id : {"rec_../../etc", "rec_rec_1", "REC_00046", "rec_", "../rec_1", "1/2", "00046 x",
                                 "\xD9\xA1\xD9\xA2"})
        EXPECT_EQ(ask({{"rec_id", id}, {"question", "q"}}),
                  "Error: invalid rec_id " + utils::quoted_text(utils::trim(id)) +
                      ": expected the recording's digits, e.g. '00046'.")
            << id;
    EXPECT_EQ(ask({{"rec_id", "46"}, {"question", "q"}}),
              "Error: recording dir not found for rec_id='46' (looked up: " + (root / "rec_46").string() + ")");
    EXPECT_TRUE(p->calls.empty());
}

TEST_F(ClipAskTool_, ArgumentsAndUnprocessedRecordingsAreReportedAsErrors) {
    EXPECT_EQ(ask({{"rec_id", ""}, {"question", ""}}), "Error: rec_id is required.");
    EXPECT_EQ(ask({{"rec_id", "00046"}, {"question", "  "}}), "Error: question is required.");
    EXPECT_EQ(ask({{"rec_id", nullptr}, {"question", false}}), "Error: rec_id is required.");
    EXPECT_EQ(ask({{"rec_id", 46}, {"question", "q"}}).rfind("Error: ", 0), 0u);
    EXPECT_THROW(ToolRegistry::execute(TOOL_NAME, Json::array()), std::invalid_argument);
    EXPECT_EQ(ToolRegistry::get(TOOL_NAME)->execute(Json::array()).get<std::string>(),
              "Error: tool arguments must be a JSON object");

    std::filesystem::create_directories(root / "rec_00046" / "original");
    EXPECT_EQ(ask({{"rec_id", "rec_00046"}, {"question", "q"}}),
              "Error: recording 'rec_00046' hasn't finished processing yet. Try again once the recording chip's "
              "progress bar completes.");
}

TEST_F(ClipAskTool_, AQuestionRunsItsOwnConversationAndForwardsEveryEvent) {
    processed("00046", {{"rec_id", "00046"},
                        {"description", "Frame #f_1 at 1s\n\t- Annotation: 桌面"},
                        {"image_refs", {{"#f_1", "https://img/1"}}}});
    p->reply(StepProvider::make("", {agents::providers::ToolCall{"s1", "picture_look", "{\"image_id\": \"#f_1\"}"}}));
    p->reply(StepProvider::make("桌面上有回收站。"));
    std::vector<Json> events;
    testing::internal::CaptureStdout();
    EXPECT_EQ(ask({{"rec_id", " rec_00046 "}, {"question", "桌面上有什么？"}}, &events), "桌面上有回收站。");
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0], (Json{{"type", "tool_call"},
                               {"name", "picture_look"},
                               {"call_id", "s1"},
                               {"arguments", "{\"image_id\": \"#f_1\"}"},
                               {"result", ""},
                               {"text", ""}}));
    EXPECT_EQ(events[1]["result"], "Image #f_1 attached in the next user message.");
    EXPECT_EQ(events[3]["type"], "final");
    EXPECT_EQ(p->calls.size(), 2u);
    EXPECT_EQ(p->calls[1].input_msgs.back()["content"][1]["image_url"], "https://img/1");

    // A failed question is an error result, not an answer; a failing sink
    // changes nothing.
    p->fail("upstream 502");
    SharedToolState state;
    state.callback = [](const Json&) { throw std::runtime_error("chat gone"); };
    testing::internal::CaptureStdout();
    EXPECT_EQ(ToolRegistry::execute(TOOL_NAME, {{"rec_id", "00046"}, {"question", "q"}}, &state).get<std::string>(),
              "Error: clip ask failed: [ClipAskRunner] LLM call failed: upstream 502");
    testing::internal::GetCapturedStdout();
}
