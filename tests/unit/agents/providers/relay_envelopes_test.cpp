#include "app/agents/providers/relay_envelopes.h"

#include <gtest/gtest.h>

namespace zephra::agents::providers {
namespace {

Json convert(const char* items) { return internal_items_to_relay_envelopes(Json::parse(items)); }

struct EnvelopeCase {
    const char* name;
    const char* items;
    const char* messages;
};

TEST(RelayEnvelopes, HistoryItemsBecomeMergedRoleMessages) {
    const EnvelopeCase cases[] = {
        {"empty history", "[]", R"j([{"role": "user", "content": [{"type": "text", "text": "(empty)"}]}])j"},
        {"system only", R"j([{"role": "system", "content": "be brief"}])j",
         R"j([{"role": "user", "content": [{"type": "text", "text": "(empty)"}]}])j"},
        {"starts with assistant", R"j([{"role": "assistant", "content": "hi"}])j",
         R"j([{"role": "user", "content": [{"type": "text", "text": "(conversation continues)"}]},
             {"role": "assistant", "content": [{"type": "text", "text": "hi"}]}])j"},
        {"empty user text kept, empty assistant text dropped",
         R"j([{"role": "user", "content": ""}, {"role": "assistant", "content": ""}])j",
         R"j([{"role": "user", "content": [{"type": "text", "text": ""}]}])j"},
        {"user text and https image",
         R"j([{"role": "user", "content": [{"type": "input_text", "text": "look"},
                                          {"type": "input_image", "image_url": "https://x/a.png"}]}])j",
         R"j([{"role": "user", "content": [{"type": "text", "text": "look"},
             {"type": "image", "source": {"type": "url", "url": "https://x/a.png"}}]}])j"},
        {"output_text parts joined, other parts ignored",
         R"j([{"role": "user", "content": "q"},
             {"type": "message", "role": "assistant", "content": [{"type": "output_text", "text": "A"},
              {"type": "refusal", "text": "no"}, {"type": "output_text", "text": "B"}]}])j",
         R"j([{"role": "user", "content": [{"type": "text", "text": "q"}]},
             {"role": "assistant", "content": [{"type": "text", "text": "AB"}]}])j"},
        {"reply with two calls and their outputs, then a user text",
         R"j([{"role": "user", "content": "go"},
             {"type": "message", "role": "assistant", "content": [{"type": "output_text", "text": "ok"}]},
             {"type": "function_call", "name": "grep", "arguments": "{\"q\": \"x\"}", "call_id": "c1"},
             {"type": "reasoning", "summary": []},
             {"type": "function_call", "name": "doc_open", "arguments": "{}", "call_id": "c2"},
             {"type": "function_call_output", "call_id": "c1", "output": "r1"},
             {"type": "function_call_output", "call_id": "c2", "output": "r2"},
             {"role": "user", "content": "more"}])j",
         R"j([{"role": "user", "content": [{"type": "text", "text": "go"}]},
             {"role": "assistant", "content": [{"type": "text", "text": "ok"},
               {"type": "tool_use", "id": "c1", "name": "grep", "input": {"q": "x"}},
               {"type": "tool_use", "id": "c2", "name": "doc_open", "input": {}}]},
             {"role": "user", "content": [{"type": "tool_result", "tool_use_id": "c1", "content": "r1"},
               {"type": "tool_result", "tool_use_id": "c2", "content": "r2"},
               {"type": "text", "text": "more"}]}])j"},
        {"arguments: empty, invalid, array, absent",
         R"j([{"role": "user", "content": "u"},
             {"type": "function_call", "name": "a", "arguments": "", "call_id": "1"},
             {"type": "function_call", "name": "b", "arguments": "{oops", "call_id": "2"},
             {"type": "function_call", "name": "c", "arguments": "[1, 2]", "call_id": "3"},
             {"type": "function_call", "name": "d"}])j",
         R"j([{"role": "user", "content": [{"type": "text", "text": "u"}]},
             {"role": "assistant", "content": [
               {"type": "tool_use", "id": "1", "name": "a", "input": {}},
               {"type": "tool_use", "id": "2", "name": "b", "input": {}},
               {"type": "tool_use", "id": "3", "name": "c", "input": [1, 2]},
               {"type": "tool_use", "id": "", "name": "d", "input": {}}]}])j"},
        {"arguments holding numbers beyond a double read as not JSON",
         R"j([{"role": "user", "content": "u"},
             {"type": "function_call", "name": "calc", "arguments": "{\"expression\": 1e999}", "call_id": "1"},
             {"type": "function_call", "name": "calc", "arguments": "{\"expression\": -1e999}", "call_id": "2"},
             {"type": "function_call", "name": "calc", "arguments": "[1E+400]", "call_id": "3"},
             {"type": "function_call", "name": "calc", "arguments": "{\"expression\": 1.7e308}", "call_id": "4"}])j",
         R"j([{"role": "user", "content": [{"type": "text", "text": "u"}]},
             {"role": "assistant", "content": [
               {"type": "tool_use", "id": "1", "name": "calc", "input": {}},
               {"type": "tool_use", "id": "2", "name": "calc", "input": {}},
               {"type": "tool_use", "id": "3", "name": "calc", "input": {}},
               {"type": "tool_use", "id": "4", "name": "calc", "input": {"expression": 1.7e308}}]}])j"},
        {"function output with images",
         R"j([{"type": "function_call_output", "call_id": "c1", "output": "shot",
              "image_urls": ["", "https://x/s.png"]}])j",
         R"j([{"role": "user", "content": [{"type": "tool_result", "tool_use_id": "c1", "content": [
               {"type": "text", "text": "shot"},
               {"type": "image", "source": {"type": "url", "url": "https://x/s.png"}}]}]}])j"},
        {"computer call and its output with a data URI screenshot",
         R"j([{"role": "user", "content": "click"},
             {"type": "computer_call", "call_id": "k1", "actions": [{"action": "left_click", "coordinate": [1, 2]}]},
             {"type": "computer_call_output", "call_id": "k1",
              "output": {"type": "input_image", "image_url": "data:image/png;base64,QUJD"}}])j",
         R"j([{"role": "user", "content": [{"type": "text", "text": "click"}]},
             {"role": "assistant", "content": [{"type": "tool_use", "id": "k1", "name": "computer",
               "input": {"actions": [{"action": "left_click", "coordinate": [1, 2]}]}}]},
             {"role": "user", "content": [
               {"type": "tool_result", "tool_use_id": "k1", "content": "Screenshot captured after GUI actions."},
               {"type": "image", "source": {"type": "base64", "media_type": "image/png", "data": "QUJD"}}]}])j"},
        {"pass-through and unknown user parts",
         R"j([{"role": "user", "content": [{"type": "image", "source": {"type": "url", "url": "u"}},
                                          {"type": "input_file", "file_id": "f"}]}])j",
         R"j([{"role": "user", "content": [{"type": "image", "source": {"type": "url", "url": "u"}},
               {"type": "text", "text": "{\"type\": \"input_file\", \"file_id\": \"f\"}"}]}])j"},
        {"skipped items never split a message",
         R"j([{"role": "user", "content": "a"}, {"type": "reasoning"}, {"role": "user", "content": "b"}])j",
         R"j([{"role": "user", "content": [{"type": "text", "text": "a"}, {"type": "text", "text": "b"}]}])j"},
        {"empty user part list separates two assistant messages",
         R"j([{"role": "assistant", "content": "A"}, {"role": "user", "content": []},
             {"role": "assistant", "content": "B"}])j",
         R"j([{"role": "user", "content": [{"type": "text", "text": "(conversation continues)"}]},
             {"role": "assistant", "content": [{"type": "text", "text": "A"}]},
             {"role": "assistant", "content": [{"type": "text", "text": "B"}]}])j"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(utils::dump_text(convert(c.items)), utils::dump_text(Json::parse(c.messages)));
    }
}

TEST(RelayEnvelopes, ImageSources) {
    struct Source {
        const char* url;
        const char* source;
    } cases[] = {
        {"data:image/png;base64,QUJD", R"j({"type": "base64", "media_type": "image/png", "data": "QUJD"})j"},
        {"data:image/png,QUJD", R"j({"type": "base64", "media_type": "image/png", "data": "QUJD"})j"},
        {"data:image/webp;base64,a,b", R"j({"type": "base64", "media_type": "image/webp", "data": "a,b"})j"},
        {"data:image/png;base64", R"j({"type": "url", "url": "data:image/png;base64"})j"},
        {"data:text/plain,abc", R"j({"type": "url", "url": "data:text/plain,abc"})j"},
        {"DATA:image/png,QUJD", R"j({"type": "url", "url": "DATA:image/png,QUJD"})j"},
        {"", R"j({"type": "url", "url": ""})j"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(utils::dump_text(_image_source(c.url)), utils::dump_text(Json::parse(c.source)));
    }
}

TEST(RelayEnvelopes, MalformedInputFailsWholeConversion) {
    const char* bad[] = {
        R"j({"role": "user"})j",
        R"j(["not an item"])j",
        R"j([{"role": "user", "content": ["not a part"]}])j",
        R"j([{"type": "function_call", "arguments": 5}])j",
        R"j([{"role": "user", "content": [{"type": "input_image", "image_url": 7}]}])j",
        R"j([{"type": "computer_call_output", "output": {"image_url": 7}}])j",
    };
    for (const char* items : bad) {
        SCOPED_TRACE(items);
        EXPECT_THROW(convert(items), std::invalid_argument);
    }
}

TEST(RelayEnvelopes, RoutingFields) {
    struct Route {
        std::optional<std::string> model;
        std::optional<std::string> provider;
        const char* fields;
    } cases[] = {
        {"pro", {}, "{}"},
        {"  claude-sonnet-4-6 ", {}, "{}"},
        {"", {}, "{}"},
        {"   ", {}, "{}"},
        {std::nullopt, {}, "{}"},
        {"pro", "openai", "{}"},
        {" gpt-5.5 ", {}, R"j({"model": "gpt-5.5", "provider": "openai"})j"},
        {"o3-mini", {}, R"j({"model": "o3-mini", "provider": "openai"})j"},
        {"o3", {}, R"j({"model": "o3"})j"},
        {"ui-tars-A100", {}, R"j({"model": "ui-tars-A100", "provider": "uitars"})j"},
        {"UITARS-7B", {}, R"j({"model": "UITARS-7B", "provider": "uitars"})j"},
        {"Claude-Sonnet-4-6", {}, R"j({"model": "Claude-Sonnet-4-6", "provider": "anthropic"})j"},
        {"gpt-5.5", "custom", R"j({"model": "gpt-5.5", "provider": "custom"})j"},
        {"mystery", {}, R"j({"model": "mystery"})j"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model.value_or("<none>"));
        Json fields = Json::object();
        apply_gateway_model_fields(fields, c.model, c.provider);
        EXPECT_EQ(utils::dump_text(fields), utils::dump_text(Json::parse(c.fields)));
    }
    EXPECT_EQ(relay_source_for(std::nullopt), std::nullopt);
    EXPECT_EQ(relay_source_for(std::string(" pro")), std::nullopt);
    EXPECT_EQ(infer_provider("claude-opus"), "anthropic");
    EXPECT_EQ(infer_provider("chatgpt-4o"), "openai");
    EXPECT_EQ(infer_provider(""), std::nullopt);

    Json existing = {{"messages", Json::array()}, {"model", "kept"}, {"max_tokens", 1}};
    apply_gateway_model_fields(existing, std::string("pro"));
    EXPECT_EQ(utils::dump_text(existing), R"j({"messages": [], "model": "kept", "max_tokens": 1})j");
    apply_gateway_model_fields(existing, std::string("gpt-5.5"));
    EXPECT_EQ(utils::dump_text(existing),
              R"j({"messages": [], "model": "gpt-5.5", "max_tokens": 1, "provider": "openai"})j");

    Json not_a_map = Json::array();
    EXPECT_THROW(apply_gateway_model_fields(not_a_map, std::string("gpt-5.5")), std::invalid_argument);
}

}  // namespace
}  // namespace zephra::agents::providers
