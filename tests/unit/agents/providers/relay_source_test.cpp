#include "app/agents/providers/relay_source.h"
#include "app/backend/model_link.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace zephra;
using namespace zephra::agents::providers;

namespace {

backend::ModelLink& offline_link() {
    static backend::ModelLink link("http://127.0.0.1:9");
    return link;
}

Json tool_use(const char* id, const char* name, Json input) {
    return Json{{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", std::move(input)}};
}

}  // namespace

TEST(RelaySourceSetup, ModelIdsAndConstantProperties) {
    struct Case {
        std::optional<std::string> model;
        std::string kept;
    };
    const std::vector<Case> cases = {
        {std::nullopt, ""}, {"pro", ""}, {"", ""}, {"  claude-sonnet-4-6 ", ""}, {"  gpt-5.5 ", "gpt-5.5"},
        {"Claude-Sonnet-4-6", "Claude-Sonnet-4-6"},
    };
    for (const auto& c : cases) {
        RelaySource p(c.model, offline_link());
        EXPECT_EQ(p.default_model(), c.kept) << c.model.value_or("<none>");
        EXPECT_FALSE(p.supports_continuation());
    }
    EXPECT_EQ(RelaySource::_thinking_config(false), std::nullopt);
    EXPECT_EQ(RelaySource::_thinking_config(true)->dump(), "{\"enabled\":true,\"budget_tokens\":8192}");
}

TEST(RelaySourceSetup, ToolRecords) {
    RelaySource p("pro", offline_link());
    EXPECT_EQ(p.format_tools(Json::array(), false), Json::array());

    const Json schema = Json{{"type", "object"}, {"properties", {{"q", {{"type", "string"}}}}}};
    const Json tools = p.format_tools(
        Json::array({Json{{"name", "grep"}},
                     Json{{"timeout", 30}, {"input_schema", schema}, {"description", nullptr}, {"name", "grep"}},
                     Json{{"name", "doc_open"}, {"description", "reads"}, {"input_schema", Json::object()}}}),
        true);
    ASSERT_EQ(tools.size(), 4u);
    // The computer tool comes first; its description names the model's
    // screen size and shows a plain JSON example.
    EXPECT_EQ(tools[0]["name"], "computer");
    const std::string description = tools[0]["description"].get<std::string>();
    EXPECT_EQ(description.substr(description.rfind('\n') + 1),
              "Screen resolution: 1280x720 pixels. Coordinates are [x, y] from the top-left corner.");
    EXPECT_NE(description.find("IMPORTANT:"), std::string::npos);
    EXPECT_NE(description.find("[{\"action\":\"left_click\",\"coordinate\":[x,y]},{\"action\":\"type\",\"text\":"
                               "\"hello\"},{\"action\":\"key\",\"text\":\"Return\"}]"),
              std::string::npos);
    EXPECT_EQ(std::count(description.begin(), description.end(), '\n'), 2);
    EXPECT_EQ(tools[0]["input_schema"].dump(),
              "{\"type\":\"object\",\"properties\":{\"actions\":{\"type\":\"array\",\"description\":\"Actions to "
              "execute sequentially.\",\"items\":{\"type\":\"object\",\"properties\":{\"action\":{\"type\":\"string\","
              "\"enum\":[\"screenshot\",\"left_click\",\"right_click\",\"double_click\",\"middle_click\","
              "\"mouse_move\",\"type\",\"key\",\"scroll\",\"wait\"]},\"coordinate\":{\"type\":\"array\",\"items\":"
              "{\"type\":\"integer\"},\"minItems\":2,\"maxItems\":2},\"text\":{\"type\":\"string\"},\"scroll_x\":"
              "{\"type\":\"integer\"},\"scroll_y\":{\"type\":\"integer\"}},\"required\":[\"action\"]}}},"
              "\"required\":[\"actions\"]}");
    EXPECT_EQ(tools[1].dump(),
              "{\"name\":\"grep\",\"description\":\"\",\"input_schema\":{\"type\":\"object\",\"properties\":{}}}");
    EXPECT_EQ(tools[2], (Json{{"name", "grep"}, {"description", nullptr}, {"input_schema", schema}}));
    EXPECT_EQ(tools[3].dump(), "{\"name\":\"doc_open\",\"description\":\"reads\",\"input_schema\":{}}");

    EXPECT_THROW(p.format_tools(Json::array({Json{{"description", "x"}}}), false), std::invalid_argument);
    EXPECT_THROW(p.format_tools(Json::object(), false), std::invalid_argument);
}

TEST(RelaySourceFinal, ContentListsToResponses) {
    // Empty and thinking-only lists.
    for (const Json& list : {Json::array(), Json::array({Json{{"type", "thinking"}}, Json{{"type", "redacted_thinking"}}})}) {
        ProviderResponse r = RelaySource::_build_from_content_list(list, nullptr);
        EXPECT_EQ(r.id, "gateway");
        EXPECT_EQ(r.text, "");
        EXPECT_TRUE(r.tool_calls.empty() && r.computer_calls.empty());
        EXPECT_EQ(r.raw_output, Json::array());
        EXPECT_EQ(r.usage.input_tokens + r.usage.output_tokens + r.usage.cached_tokens + r.usage.cache_creation_tokens,
                  0);
    }

    // Text around a tool call: the message item comes first whatever the
    // block order; white space at the seam stays.
    ProviderResponse r = RelaySource::_build_from_content_list(
        Json::array({Json{{"type", "text"}, {"text", "  Hi "}}, tool_use("t1", "doc_open", {{"path", "a.txt"}}),
                     Json{{"type", "text"}, {"text", "there\n"}}, Json{{"type", "image"}}}),
        Json{{"input_tokens", 10.9}});
    EXPECT_EQ(r.text, "Hi there");
    ASSERT_EQ(r.tool_calls.size(), 1u);
    EXPECT_EQ(r.tool_calls[0].arguments, "{\"path\": \"a.txt\"}");
    EXPECT_EQ(r.raw_output.size(), 2u);
    EXPECT_EQ(r.raw_output[0]["type"], "message");
    EXPECT_EQ(r.raw_output[1].dump(),
              "{\"type\":\"function_call\",\"name\":\"doc_open\",\"arguments\":\"{\\\"path\\\": \\\"a.txt\\\"}\","
              "\"call_id\":\"t1\"}");
    EXPECT_EQ(r.usage.input_tokens, 10);

    // White-space-only text, missing or empty inputs, missing ids, Chinese.
    r = RelaySource::_build_from_content_list(
        Json::array({Json{{"type", "text"}, {"text", " \u3000\n"}}, Json{{"type", "tool_use"}, {"name", "a"}},
                     tool_use("t2", "b", nullptr), tool_use("t3", "Computer", {{"q", "中文"}})}),
        Json::object());
    EXPECT_EQ(r.text, "");
    ASSERT_EQ(r.tool_calls.size(), 3u);
    EXPECT_EQ(r.tool_calls[0].call_id, "");
    EXPECT_EQ(r.tool_calls[0].arguments, "{}");
    EXPECT_EQ(r.tool_calls[1].arguments, "{}");
    EXPECT_EQ(r.tool_calls[2].arguments, "{\"q\": \"中文\"}");
    EXPECT_EQ(r.raw_output.size(), 3u);
    EXPECT_EQ(r.raw_output[0]["type"], "function_call");
}

TEST(RelaySourceFinal, ComputerCalls) {
    const Json actions = Json::array({Json{{"action", "left_click"}, {"coordinate", {10, 20}}},
                                      Json{{"action", "key"}, {"text", "ctrl+c"}},
                                      Json{{"action", "triple_click"}, {"coordinate", {5, 6}}}});
    ProviderResponse r = RelaySource::_build_from_content_list(
        Json::array({tool_use("c1", "computer", {{"actions", actions}}),
                     tool_use("c2", "computer", Json{{"actions", Json::object({{"a", 1}})}})}),
        nullptr);
    EXPECT_TRUE(r.tool_calls.empty());
    ASSERT_EQ(r.computer_calls.size(), 2u);
    const auto& first = r.computer_calls[0].actions;
    ASSERT_EQ(first.size(), 5u);
    EXPECT_EQ(first[0].type(), "click");
    EXPECT_EQ(first[0].get("x", 0), 10);
    EXPECT_EQ(first[1].get("keys", Json::array()), Json::array({"ctrl", "c"}));
    EXPECT_EQ(first[4].type(), "click");
    EXPECT_TRUE(r.computer_calls[1].actions.empty());
    EXPECT_EQ(r.raw_output[0].dump(), "{\"type\":\"computer_call\",\"call_id\":\"c1\",\"actions\":" + actions.dump() + "}");
    EXPECT_EQ(r.raw_output[1]["actions"], Json::array());
}

TEST(RelaySourceFinal, MalformedContentFails) {
    EXPECT_THROW(RelaySource::_build_from_content_list(Json::object(), nullptr), std::invalid_argument);
    EXPECT_THROW(RelaySource::_build_from_content_list(Json::array({"text"}), nullptr), std::invalid_argument);
    EXPECT_THROW(RelaySource::_build_from_content_list(Json::array({Json{{"type", "text"}, {"text", 5}}}), nullptr),
                 std::invalid_argument);
    EXPECT_THROW(RelaySource::_build_from_content_list(Json::array({tool_use("c", "computer", Json::array({1}))}),
                                                       nullptr),
                 std::invalid_argument);
}

TEST(RelaySourceFinal, UsageValues) {
    struct Case {
        Json value;
        std::int64_t count;
        bool warned;
    };
    const std::vector<Case> cases = {
        {Json(1200), 1200, false}, {Json(nullptr), 0, false}, {Json(0), 0, false},   {Json(""), 0, false},
        {Json(10.9), 10, false},   {Json(" 42 "), 42, false}, {Json("-3"), -3, false}, {Json(true), 1, false},
        {Json("4.5"), 0, true},    {Json("many"), 0, true},  {Json::object({{"n", 1}}), 0, true},
        {Json(1e30), 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.dump());
        ::testing::internal::CaptureStdout();
        ProviderResponse r = RelaySource::_build_from_content_list(
            Json::array({Json{{"type", "text"}, {"text", "kept"}}}),
            Json{{"input_tokens", 1}, {"output_tokens", c.value}, {"cached_tokens", 2}});
        const std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(r.text, "kept");
        EXPECT_EQ(r.usage.output_tokens, c.count);
        EXPECT_EQ(r.usage.input_tokens, 1);
        EXPECT_EQ(r.usage.cached_tokens, 2);
        EXPECT_EQ(!out.empty(), c.warned) << out;
    }
    ::testing::internal::CaptureStdout();
    ProviderResponse r = RelaySource::_build_from_content_list(Json::array(), Json("usage"));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "\x1b[33m[RelaySource] usage is not an object (usage) \u2014 counted as 0\x1b[0m\n");
    EXPECT_EQ(r.usage.output_tokens, 0);
}
