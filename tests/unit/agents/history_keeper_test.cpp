#include <gtest/gtest.h>

#include "app/agents/history_keeper.h"
#include "app/data/crypto.h"
#include "app/utils/json_parse.h"
#include "app/utils/json_text.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using zephra::Json;
using zephra::agents::HistoryItems;
using zephra::agents::HistoryKeeper;
using zephra::agents::make_item;

namespace {

Json record_of(const HistoryKeeper& h) { return h.to_dict().to_json(); }

// A keeper holding the given records, appended as model output.
std::shared_ptr<HistoryKeeper> keeper_with(const Json& items) {
    return HistoryKeeper::from_dict(Json{{"items", items}});
}

Json tool_out(const std::string& id, const std::string& output, std::vector<std::string> urls = {}) {
    Json j{{"type", "function_call_output"}, {"call_id", id}, {"output", output}};
    if (!urls.empty()) j["image_urls"] = urls;
    return j;
}

Json call(const std::string& id, const std::string& name = "shell_run") {
    return Json{{"type", "function_call"}, {"name", name}, {"arguments", "{}"}, {"call_id", id}};
}

}  // namespace

// --- appends -------------------------------------------------------------------------

TEST(HistoryAppends, UserMessageShapes) {
    struct Case {
        std::string text;
        std::vector<std::string> images;
        Json expected_content;
    };
    const std::vector<Case> cases = {
        {"\xE2\x80\x8B\xE2\x80\x8D", {}, ""},
        {"", {"u1", "u2"}, Json::parse(R"([{"type":"input_image","image_url":"u1"},{"type":"input_image","image_url":"u2"}])")},
        {"hi", {"u1"}, Json::parse(R"([{"type":"input_text","text":"hi"},{"type":"input_image","image_url":"u1"}])")},
        {"a\xC2\xAD" "b\xEF\xBB\xBF" "c\xC2\xA0" "d", {}, "abc\xC2\xA0" "d"},
    };
    for (const auto& c : cases) {
        HistoryKeeper h;
        h.add_user_message(c.text, c.images);
        const Json items = record_of(h)["items"];
        ASSERT_EQ(items.size(), 1u);
        EXPECT_EQ(zephra::utils::dump_text(items[0]),
                  zephra::utils::dump_text(Json{{"role", "user"}, {"content", c.expected_content}}));
    }
}

TEST(HistoryAppends, AssistantToolOutputsAndResponseOutput) {
    HistoryKeeper h;
    h.add_assistant_message("");
    EXPECT_EQ(h.count(), 0u);
    h.add_assistant_message("x\xE2\x80\x8By");
    std::vector<std::string> urls = {"u1", ""};
    h.add_function_call_output("c1", "done", urls);
    urls.push_back("later");
    h.add_function_call_output("c2", "plain", {});
    h.add_computer_call_output("c3", "shot");
    Json output = Json::array({Json{{"type", "function_call"}, {"name", "grep"}, {"arguments", "{}"},
                                    {"call_id", "c4"}, {"status", "completed"}}});
    h.add_response_output(output);
    h.add_response_output(Json::array());
    EXPECT_TRUE(output[0].contains("status"));

    const std::string expected =
        R"([{"role": "assistant", "content": "x)" "\xE2\x80\x8B" R"(y"}, )"
        R"({"type": "function_call_output", "call_id": "c1", "output": "done", "image_urls": ["u1", ""]}, )"
        R"({"type": "function_call_output", "call_id": "c2", "output": "plain"}, )"
        R"({"type": "computer_call_output", "call_id": "c3", "output": {"type": "computer_screenshot", "image_url": "shot"}}, )"
        R"({"type": "function_call", "name": "grep", "arguments": "{}", "call_id": "c4"}])";
    EXPECT_EQ(zephra::utils::dump_text(record_of(h)["items"]), expected);
    EXPECT_THROW(h.add_response_output(Json::object()), std::invalid_argument);
    EXPECT_THROW(h.add_response_output(Json::array({call("c5"), 3, call("c6")})), std::invalid_argument);
    EXPECT_EQ(h.count(), 6u);  // the record before the bad one stays
}

// An output item of 50,000 members is taken in one pass: every member in
// its place, "status" left out.
TEST(HistoryAppends, WideOutputItemsKeepTheirMembersInOrder) {
    std::string members;
    for (int i = 0; i < 50000; ++i) members += ",\"m" + std::to_string(i) + "\":" + std::to_string(i % 10);
    const Json output = zephra::utils::parse_json_limited(R"([{"type":"message","status":"completed")" + members + "}]");
    HistoryKeeper h;
    h.add_response_output(output);
    ASSERT_EQ(h.items().size(), 1u);
    EXPECT_EQ(zephra::utils::dump_compact(*h.items()[0]), "{\"type\":\"message\"" + members + "}");
}

TEST(HistoryAppends, LastItemType) {
    HistoryKeeper h;
    EXPECT_EQ(h.last_item_type(), std::nullopt);
    h.add_response_output(Json::parse(R"([{"type":"message","role":"assistant","content":[]}])"));
    EXPECT_EQ(h.last_item_type(), "assistant");
    h.add_response_output(Json::parse(R"([{"role":"","type":"function_call_output"}])"));
    EXPECT_EQ(h.last_item_type(), "function_call_output");
    h.add_response_output(Json::parse(R"([{"call_id":"x"}])"));
    EXPECT_EQ(h.last_item_type(), std::nullopt);
}

TEST(HistoryAppends, CountScreenshots) {
    const std::vector<std::pair<Json, int>> cases = {
        {Json::parse(R"({"type":"computer_call_output","output":{"image_url":""}})"), 0},
        {Json::parse(R"({"type":"computer_call_output","output":{"image_url":"s"}})"), 1},
        {tool_out("a", "x", {"u", "", "v"}), 2},
        {Json::parse(R"({"role":"user","content":[{"type":"input_text","text":"t"},{"type":"input_image"},{"type":"input_image","image_url":"u"}]})"), 2},
        {Json::parse(R"({"type":"function_call_output","image_urls":"u"})"), 0},
        {Json::parse(R"({"type":"function_call_output","role":"user","content":[{"type":"input_image"}]})"), 0},
        {Json::parse(R"({"role":"assistant","content":[{"type":"input_image"}]})"), 0},
    };
    for (const auto& [item, n] : cases) {
        EXPECT_EQ(keeper_with(Json::array({item}))->count_screenshots(), n) << item.dump();
    }
}

TEST(HistoryAppends, ItemsIsACopyOfTheSequence) {
    HistoryKeeper h;
    h.add_user_message("a");
    auto items = h.items();
    items.push_back(make_item(Json::object()));
    EXPECT_EQ(h.count(), 1u);
    auto input = h.get_api_messages();
    input.push_back(make_item(Json::object()));
    EXPECT_EQ(h.count(), 1u);
}

// --- persistence ---------------------------------------------------------------------------

TEST(HistoryPersistence, NewStoreRecord) {
    HistoryKeeper h;
    std::string out;
    h.to_dict().write_json(out);
    EXPECT_EQ(out, R"({"items": [], "compress_count": 0, "compressed_summary": ""})");
}

TEST(HistoryPersistence, RoundTripIsByteExact) {
    // Keys in unusual orders, non-ASCII text, escapes, numbers of both kinds.
    const std::string text =
        R"({"items": [{"role": "user", "content": "你好 \"q\" \n"}, )"
        R"({"call_id": "c1", "type": "function_call", "arguments": "{\"a\": 1}", "name": "grep"}, )"
        R"({"type": "function_call_output", "call_id": "c1", "output": "ok", "image_urls": ["data:image/png;base64,AAA="]}, )"
        R"({"type": "reasoning", "summary": [{"text": "t", "n": 1.5, "k": -3}]}], )"
        R"("compress_count": 1, "compressed_summary": "摘要"})";
    auto h = HistoryKeeper::from_dict(Json::parse(text));
    std::string out;
    h->to_dict().write_json(out);
    EXPECT_EQ(out, text);
    EXPECT_EQ(zephra::utils::dump_text(h->to_dict().to_json()), text);
    EXPECT_EQ(h->screenshots_at_last_prune(), std::nullopt);
    EXPECT_EQ(h->cached_system_prompt(), std::nullopt);

    // A snapshot does not follow later appends.
    auto snap = h->to_dict();
    h->add_user_message("more");
    EXPECT_EQ(snap.items.size(), 4u);
}

TEST(HistoryPersistence, ItemsOrMessages) {
    EXPECT_EQ(HistoryKeeper::from_dict(Json::parse(R"({"messages":[{"role":"user","content":"a"}]})"))->count(), 1u);
    EXPECT_EQ(HistoryKeeper::from_dict(Json::parse(R"({"items":[],"messages":[{"role":"user","content":"a"}]})"))->count(), 0u);
    auto h = HistoryKeeper::from_dict(Json::parse(R"({"extra":1})"));
    EXPECT_EQ(h->count(), 0u);
    EXPECT_EQ(h->compress_count(), 0);
    EXPECT_EQ(h->compressed_summary(), "");
    EXPECT_THROW(HistoryKeeper::from_dict(Json::array()), std::invalid_argument);
}

TEST(HistoryPersistence, MalformedRecordLoadsWhatIsValidAndKeepsTheOriginal) {
    const Json bad = Json::parse(
        R"({"items": [{"role":"user","content":"a"}, 7, {"role": 5}, {"role":"user","content":"b"}],)"
        R"( "compress_count": 2, "compressed_summary": "s"})");
    testing::internal::CaptureStdout();
    auto h = HistoryKeeper::from_dict(bad);
    const std::string console = testing::internal::GetCapturedStdout();

    ASSERT_EQ(h->count(), 2u);
    // Two items of the covered prefix: one was unreadable, so the summary
    // now stands for the one real item before it.
    EXPECT_EQ(h->compress_count(), 1);
    EXPECT_EQ(std::count(console.begin(), console.end(), '\n'), 1) << console;
    EXPECT_NE(console.find("[HistoryKeeper]"), std::string::npos);

    // The original record is kept, byte for byte, in a new file.
    const auto dir = zephra::agents::history_set_aside_folder();
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(dir)) files.push_back(e.path());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_NE(console.find(files[0].string()), std::string::npos);
    std::ifstream in(files[0], std::ios::binary);
    std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Scrambled like the conversation file: the user's text is not in the clear.
    EXPECT_EQ(kept.rfind(zephra::MAGIC, 0), 0u);
    EXPECT_EQ(zephra::decrypt(kept), zephra::utils::dump_text(bad));

    // A second bad load does not replace the first file.
    testing::internal::CaptureStdout();
    HistoryKeeper::from_dict(Json::parse(R"({"items": "nope", "compressed_summary": 3})"));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()), 2);
}

TEST(HistoryPersistence, ARecordGivenAwayIsMovedOnlyWhenReadWhole) {
    const Json good = Json::parse(R"({"items": [{"role":"user","content":"a"}, {"role":"user","content":"b"}]})");
    Json owned = good;
    auto h = HistoryKeeper::from_dict(std::move(owned));
    EXPECT_EQ(zephra::utils::dump_text(h->to_dict().to_json()), zephra::utils::dump_text(Json{
        {"items", good["items"]}, {"compress_count", 0}, {"compressed_summary", ""}}));

    // With a problem the record is set aside as it came, items included.
    const Json bad = Json::parse(R"({"items": [{"role":"user","content":"kept"}, 7], "compress_count": 1})");
    owned = bad;
    testing::internal::CaptureStdout();
    h = HistoryKeeper::from_dict(std::move(owned));
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(h->count(), 1u);
    const auto dir = zephra::agents::history_set_aside_folder();
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(dir)) files.push_back(e.path());
    ASSERT_EQ(files.size(), 1u);
    std::ifstream in(files[0], std::ios::binary);
    std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(zephra::decrypt(kept), zephra::utils::dump_text(bad));
}

TEST(HistoryPersistence, ClearKeepsCachedPrompt) {
    auto h = keeper_with(Json::array({Json{{"role", "user"}, {"content", "a"}}, tool_out("c", "x", {"u"})}));
    h->compress("sum", 1);
    h->set_cached_system_prompt("P");
    for (int i = 0; i < 16; ++i) h->add_user_message("", {"img"});
    testing::internal::CaptureStdout();
    h->build_pruned_input();
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(h->screenshots_at_last_prune());
    h->clear();
    EXPECT_EQ(h->count(), 0u);
    EXPECT_EQ(h->compress_count(), 0);
    EXPECT_EQ(h->compressed_summary(), "");
    EXPECT_EQ(h->screenshots_at_last_prune(), std::nullopt);
    EXPECT_EQ(h->cached_system_prompt(), "P");
}
