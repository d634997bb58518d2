// Token estimate, compression, transcript, display records and the listing.
#include <gtest/gtest.h>

#include "app/agents/history_keeper.h"
#include "app/data/user_options.h"
#include "app/utils/json_text.h"

#include <zephra/build_config.h>

#include <cstdlib>
#include <string>
#include <vector>

using zephra::Json;
using zephra::agents::HistoryKeeper;

namespace {

std::shared_ptr<HistoryKeeper> transcript_keeper(const Json& items) { return HistoryKeeper::from_dict(Json{{"items", items}}); }

Json user_message(const std::string& text) { return Json{{"role", "user"}, {"content", text}}; }

Json output_message(std::vector<std::string> texts) {
    Json content = Json::array();
    for (auto& t : texts) content.push_back(Json{{"type", "output_text"}, {"text", t}});
    return Json{{"type", "message"}, {"role", "assistant"}, {"content", content}};
}

Json shot(const std::string& url) {
    return Json{{"type", "computer_call_output"}, {"call_id", "c"},
                {"output", {{"type", "computer_screenshot"}, {"image_url", url}}}};
}

const std::string ESC = "\x1b";

}  // namespace

TEST(Tokens, Estimate) {
    struct Case {
        Json items;
        std::int64_t tokens;
    };
    const std::vector<Case> cases = {
        {Json::array(), 0},
        {Json::array({user_message("0123456789")}), 2},
        {Json::array({user_message("abc")}), 0},
        {Json::array({user_message("\xE4\xBD\xA0\xE5\xA5\xBD\xE4\xBD\xA0\xE5\xA5\xBD")}), 1},  // 4 code points
        {Json::array({output_message({"abcdef", "ghijk"})}), 2},
        {Json::array({Json{{"type", "function_call"}, {"arguments", "12345678"}}}), 2},
        {Json::array({shot("data:image/png;base64,AAAAAAAAAAAAAAAAAAAA")}), 0},
    };
    for (const auto& c : cases) EXPECT_EQ(transcript_keeper(c.items)->estimate_tokens(), c.tokens) << c.items.dump();

    auto at_limit = transcript_keeper(Json::array({user_message(std::string(400003, 'a'))}));
    EXPECT_FALSE(at_limit->needs_compression());
    auto over = transcript_keeper(Json::array({user_message(std::string(400004, 'a'))}));
    EXPECT_TRUE(over->needs_compression());
}

TEST(Compression, CutMovesBackToAUserMessage) {
    auto h = transcript_keeper(Json::array({user_message("a"), output_message({"b"}), user_message("c"),
                                      Json{{"type", "function_call"}, {"call_id", "x"}},
                                      Json{{"type", "function_call_output"}, {"call_id", "x"}}}));
    h->compress("S", 4);
    EXPECT_EQ(h->compress_count(), 3);
    EXPECT_EQ(h->compressed_summary(), "S");
    h->compress("T", 5);
    EXPECT_EQ(h->compress_count(), 3);
    EXPECT_EQ(h->compressed_summary(), "S");
    EXPECT_THROW(h->compress("U", 7), std::out_of_range);
    EXPECT_EQ(h->compressed_summary(), "S");

    HistoryKeeper fresh;
    fresh.compress("X", 0);
    EXPECT_EQ(fresh.compress_count(), 0);

    auto g = transcript_keeper(Json::array({user_message("a"), user_message("b"), user_message("c")}));
    g->compress("first", 1);
    g->compress("second", 3);
    EXPECT_EQ(g->compressed_summary(), "first\n\n--- Additional history ---\n\nsecond");
    EXPECT_EQ(g->compress_count(), 3);
}

TEST(Transcript, Blocks) {
    EXPECT_EQ(HistoryKeeper().get_uncompressed_text().text, "");
    EXPECT_EQ(transcript_keeper(Json::array({user_message("hi")}))->get_uncompressed_text().text,
              "<user_message>\nhi\n</user_message>");

    Json items = Json::array({
        output_message({"a", "b"}),
        Json{{"role", "assistant"}, {"content", "plain"}},
        Json{{"type", "function_call"}, {"arguments", "{\"k\": 1}"}},
        Json{{"type", "message"}, {"content", Json::array({Json{{"type", "refusal"}}})}},
        Json{{"type", "reasoning"}},
        Json{{"type", "computer_call"}, {"actions", Json::parse(R"([{"type":"type","text":"é中"}])")}},
    });
    EXPECT_EQ(transcript_keeper(items)->get_uncompressed_text().text,
              "<assistant_message>\nab\n</assistant_message>\n\n"
              "<assistant_message>\nplain\n</assistant_message>\n\n"
              "<function_call name=\"?\">\n{\"k\": 1}\n</function_call>\n\n"
              "<computer_call>\n[{\"type\": \"type\", \"text\": \"\\u00e9\\u4e2d\"}]\n</computer_call>");
}

TEST(Transcript, ResultTruncation) {
    const std::vector<std::tuple<std::size_t, std::int64_t, std::string>> cases = {
        {900, 500, std::string(500, 'x') + "\n... (truncated, 900 chars total)"},
        {500, 500, std::string(500, 'x')},
        {900, 0, std::string(900, 'x')},
    };
    for (const auto& [len, limit, shown] : cases) {
        auto h = transcript_keeper(Json::array({Json{{"type", "function_call_output"}, {"output", std::string(len, 'x')}}}));
        EXPECT_EQ(h->get_uncompressed_text(std::nullopt, std::nullopt, limit).text,
                  "<function_result>\n" + shown + "\n</function_result>");
    }
}

TEST(Transcript, ScreenshotsAndRange) {
    Json items = Json::array();
    for (int i = 0; i < 25; ++i) items.push_back(shot("s" + std::to_string(i)));
    auto h = transcript_keeper(items);
    auto t = h->get_uncompressed_text(std::nullopt, std::nullopt, 0, 20);
    ASSERT_EQ(t.screenshot_urls.size(), 20u);
    EXPECT_EQ(t.screenshot_urls.front(), "s5");
    EXPECT_EQ(t.text.substr(0, 48), "<computer_result>[screenshot]</computer_result>\n");
    EXPECT_NE(t.text.find("[screenshot #20]"), std::string::npos);
    EXPECT_EQ(t.text.find("[screenshot #21]"), std::string::npos);
    auto none = h->get_uncompressed_text();
    EXPECT_TRUE(none.screenshot_urls.empty());
    EXPECT_EQ(none.text.find('#'), std::string::npos);

    auto g = transcript_keeper(Json::array({user_message("a"), user_message("b"), user_message("c"), user_message("d")}));
    g->compress("S", 3);
    EXPECT_EQ(g->get_uncompressed_text().text, "<user_message>\nd\n</user_message>");
    const std::string all = g->get_uncompressed_text(0).text;
    EXPECT_EQ(all.find("S"), std::string::npos);
    EXPECT_EQ(all.substr(0, 30), "<user_message>\na\n</user_messag");
    EXPECT_EQ(g->get_uncompressed_text(-1).text, "<user_message>\nd\n</user_message>");
}

TEST(DisplayMessages, Records) {
    Json items = Json::array({
        Json{{"role", "user"}, {"content", Json::parse(R"([{"type":"input_text","text":"t"},{"type":"input_image","image_url":"u"}])")}},
        output_message({"a", "b"}),
        Json{{"type", "message"}, {"role", "assistant"}, {"content", Json::array()}},
        Json{{"role", "assistant"}, {"content", ""}},
        Json{{"type", "function_call"}, {"name", "grep"}, {"arguments", "{}"}, {"call_id", "c1"}},
        Json{{"type", "function_call_output"}, {"call_id", "c1"}, {"output", "r"}, {"image_urls", {"u"}}},
        Json{{"type", "computer_call_output"}, {"call_id", "s1"}, {"output", {{"image_url", "shot"}}}},
        Json{{"type", "computer_call_output"}, {"call_id", "s2"}, {"output", Json::object()}},
        Json{{"type", "computer_call_output"}, {"call_id", "s3"}, {"output", "text"}},
        Json{{"type", "reasoning"}},
        Json{{"type", "message"}, {"role", "user"}, {"content", "odd"}},
    });
    const std::string expected =
        R"([{"role": "user", "content": [{"type": "input_text", "text": "t"}, {"type": "input_image", "image_url": "u"}]}, )"
        R"({"role": "assistant", "content": "ab"}, )"
        R"({"role": "tool_call", "name": "grep", "arguments": "{}", "call_id": "c1"}, )"
        R"({"role": "tool_result", "call_id": "c1", "output": "r"}, )"
        R"({"role": "computer_result", "call_id": "s1", "screenshot_url": "shot"}, )"
        R"({"role": "computer_result", "call_id": "s2", "screenshot_url": null}, )"
        R"({"role": "computer_result", "call_id": "s3", "screenshot_url": ""}, )"
        R"({"role": "assistant", "content": "odd"}])";
    EXPECT_EQ(zephra::utils::dump_text(transcript_keeper(items)->get_display_messages()), expected);
    EXPECT_EQ(HistoryKeeper().get_display_messages(), Json::array());
}

TEST(DebugListing, ExactText) {
    const std::string jpeg = "data:image/jpeg;base64," + std::string(50000 - 23, 'A');
    Json items = Json::array({
        user_message("hi"),
        Json{{"role", "user"}, {"content", Json::array({Json{{"type", "input_text"}, {"text", "look"}},
                                                        Json{{"type", "input_image"}, {"image_url", jpeg}}})}},
        output_message({"x", "y"}),
        Json{{"type", "function_call"}, {"name", "grep"}, {"arguments", "{}"}, {"call_id", "abcdefghijklmnopqrstuvwx"}},
        Json{{"type", "function_call_output"}, {"output", std::string(250, 'o')}, {"image_urls", {"https://a/1", "https://a/2"}}},
        Json{{"type", "computer_call"}, {"actions", Json::parse(R"([{"type":"click"},{"type":"type"},{"type":"keypress"},{"type":"wait"},{"type":"screenshot"},{"type":"scroll"},{"type":"move"}])")}},
        Json{{"type", "computer_call_output"}, {"output", Json::object()}},
        Json{{"type", "reasoning"}},
        Json{{"role", "assistant"}, {"content", "a\nb 'q' \"d\""}},
        Json::object(),
    });
    auto h = transcript_keeper(items);
    const std::string rule(60, '=');
    auto line = [&](const std::string& s) { return ESC + "[35m  " + s + ESC + "[0m\n"; };
    const std::string expected =
        "\n" + ESC + "[35m" + rule + "\n[API Input] 10 items\n" + rule + ESC + "[0m\n" +
        line("[0] user: hi") +
        line("[1] user: look | [image: data:image/jpeg;base64,<48KiB b64>]") +
        line("[2] assistant: x y") +
        line("[3] function_call (abcdefghijklmnop): grep({})") +
        line("[4] function_call_output: " + std::string(200, 'o') + "... +images=[https://a/1, https://a/2]") +
        line("[5] computer_call: [click, type, keypress, wait, screenshot] +2 more") +
        line("[6] computer_call_output: [screenshot: ]") +
        line("[7] reasoning: [reasoning]") +
        line("[8] assistant: a\\nb \\'q\\' \"d\"") +
        line("[9] ?: ") +
        ESC + "[35m" + rule + ESC + "[0m\n\n";
    EXPECT_EQ(h->format_debug_listing(), expected);

    const std::string empty = h->format_debug_listing(nullptr, "APICall");
    zephra::agents::HistoryItems none;
    EXPECT_EQ(h->format_debug_listing(&none, "Pruned"),
              "\n" + ESC + "[35m" + rule + "\n[Pruned Input] 0 items\n" + rule + ESC + "[0m\n" + ESC + "[35m" + rule +
                  ESC + "[0m\n\n");
}

TEST(DebugListing, SilentOutsideDeveloperMode) {
    auto h = transcript_keeper(Json::array({user_message("secret")}));
    testing::internal::CaptureStdout();
    h->debug_print();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(DebugListing, PrintedInDeveloperMode) {
    namespace uo = zephra::user_options;
    uo::set_developer_code(zephra::build::kDeveloperCode);
    uo::reset_developer_mode_cache_for_tests();
    ASSERT_TRUE(uo::is_developer_mode());
    auto h = transcript_keeper(Json::array({user_message("hi")}));
    testing::internal::CaptureStdout();
    h->debug_print(nullptr, "APICall");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), h->format_debug_listing(nullptr, "APICall"));
}

TEST(SystemPromptCache, BuiltOncePerStore) {
    HistoryKeeper h;
    int builds = 0;
    auto build = [&] { return "prompt " + std::to_string(++builds); };
    EXPECT_THROW(h.resolve_system_prompt([]() -> std::string { throw std::runtime_error("x"); }), std::runtime_error);
    EXPECT_EQ(h.resolve_system_prompt(build), "prompt 1");
    h.clear();
    EXPECT_EQ(h.resolve_system_prompt(build), "prompt 1");
    EXPECT_EQ(builds, 1);
}
