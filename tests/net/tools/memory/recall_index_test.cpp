#include <gtest/gtest.h>

#include <string>

#include "app/net/net_toolbox.h"
#include "app/tools/base.h"
#include "app/tools/memory/recall_index.h"
#include "support/fake_backend.h"

namespace zephra::tools {
namespace {

using test::Reply;

const char* kEmpty = "(memory base is empty \xE2\x80\x94 no entries yet)";

class RecallIndex : public ::testing::Test {
protected:
    void SetUp() override { test::point_net_hooks_at(fake); }
    void TearDown() override { reset_net_hooks(); }
    void start() { fake.start(); }
    std::string call(const Json& input) { return ToolRegistry::execute("recall_index", input).get<std::string>(); }
    std::string last_body() { return fake.requests().back().body; }

    test::FakeBackend fake;
};

TEST_F(RecallIndex, LinesAndMarkers) {
    fake.on("POST", "/api/v1/memory/list",
            {Reply::envelope({{"entries", Json::array({{{"platform", "bilibili"}, {"topic", "\xE6\x8A\x95\xE5\xB8\x81"},
                                                        {"short_description", "coin a video"}},
                                                       {{"platform", "general"}, {"topic", "pip"}}})}}),
             Reply::envelope({{"entries", Json::array()}})});
    start();
    EXPECT_EQ(call(Json::object()), "- bilibili/\xE6\x8A\x95\xE5\xB8\x81 \xE2\x80\x94 coin a video\n- general/pip");
    EXPECT_EQ(last_body(), "{}");
    EXPECT_EQ(call(Json{{"platform", " \xE3\x80\x80" "bilibili\t"}}), "(no entries under platform 'bilibili')");
    EXPECT_EQ(last_body(), R"({"platform":"bilibili"})");
    for (const Json& no_filter : {Json{{"platform", "   "}}, Json{{"platform", ""}}, Json{{"platform", nullptr}}}) {
        EXPECT_EQ(call(no_filter), kEmpty) << no_filter;
        EXPECT_EQ(last_body(), "{}");
    }
}

TEST_F(RecallIndex, FailedFetchIsAnErrorNotAnEmptyIndex) {
    fake.on("POST", "/api/v1/memory/list", {Reply::envelope(nullptr, 40001)});
    start();
    testing::internal::CaptureStdout();
    const std::string answer = call(Json{{"platform", "vscode"}});
    const std::string prompt_text = build_memory_index_text("vscode");
    const std::string console = testing::internal::GetCapturedStdout();
    EXPECT_EQ(answer.rfind("Error: could not fetch memory index (", 0), 0u) << answer;
    EXPECT_EQ(answer.find("no entries"), std::string::npos) << answer;
    EXPECT_EQ(answer.substr(answer.size() - 2), ").");
    // The agents' prompt text stays a marker, so no memory section is added.
    EXPECT_EQ(prompt_text, "(no entries under platform 'vscode')");
    const std::string line = "[recall_index] could not fetch memory index: ";
    std::size_t lines = 0;
    for (auto at = console.find(line); at != std::string::npos; at = console.find(line, at + 1)) ++lines;
    EXPECT_EQ(lines, 2u) << console;
}

TEST_F(RecallIndex, Schema) {
    auto tool = ToolRegistry::get("recall_index");
    ASSERT_TRUE(tool);
    EXPECT_EQ(utils::dump_text(tool->input_schema()),
              "{\"type\": \"object\", \"properties\": {\"platform\": {\"type\": \"string\", \"description\": "
              "\"Optional filter \xE2\x80\x94 only list entries under this platform (e.g. 'bilibili'). Empty / "
              "omitted lists everything.\"}}}");
}

}  // namespace
}  // namespace zephra::tools
