// recall_fetch and recall_write against a loopback fake of the back end.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/net/net_toolbox.h"
#include "app/tools/base.h"
#include "support/fake_backend.h"

namespace zephra::tools {
namespace {

using test::Reply;

const std::string kRead = "/api/v1/memory/read";
const std::string kUpdate = "/api/v1/memory/update";
const std::string kCoin = "\xE6\x8A\x95\xE5\xB8\x81";  // a Chinese topic name

class MemoryTools : public ::testing::Test {
protected:
    void SetUp() override {
        test::point_net_hooks_at(fake);
    }
    void TearDown() override { reset_net_hooks(); }

    std::string call(const std::string& tool, const Json& input) {
        const Json answer = ToolRegistry::execute(tool, input);
        EXPECT_TRUE(answer.is_string()) << answer;
        return answer.is_string() ? answer.get<std::string>() : std::string();
    }
    std::size_t sent(const std::string& path) const { return fake.count(path); }
    Json last_body() const { return fake.requests().back().json(); }

    test::FakeBackend fake;
};

// ---------------------------------------------------------------- recall_fetch

TEST_F(MemoryTools, FetchArgumentErrorsSendNothing) {
    fake.start();
    const struct {
        Json input;
        std::string answer;
    } cases[] = {
        {Json::object(), "Error: platform is required."},
        {Json{{"platform", nullptr}, {"topic", "t"}}, "Error: platform is required."},
        {Json{{"platform", " \xE3\x80\x80\t"}, {"topic", "t"}}, "Error: platform is required."},
        {Json{{"platform", "p"}}, "Error: topic is required."},
        {Json{{"platform", "p"}, {"topic", "   "}}, "Error: topic is required."},
        {Json{{"platform", "p"}, {"topic", false}}, "Error: topic is required."},
    };
    for (const auto& c : cases) EXPECT_EQ(call("recall_fetch", c.input), c.answer) << c.input;
    // A topic that is no text fails before the platform is checked.
    for (const Json& input : {Json{{"topic", 5}}, Json{{"platform", "p"}, {"topic", Json::array({"t"})}}}) {
        const std::string answer = call("recall_fetch", input);
        EXPECT_EQ(answer.rfind("Error: ", 0), 0u) << answer;
        EXPECT_NE(answer, "Error: platform is required.");
    }
    EXPECT_EQ(sent(kRead), 0u);
}

TEST_F(MemoryTools, FetchAnswersTheMemoryBlock) {
    const struct {
        Json data;
        std::string answer;
    } cases[] = {
        {{{"found", true}, {"platform", "bilibili"}, {"topic", kCoin}, {"short_description", "coin a video"},
          {"body", "1. open the video\n2. press \"coin\""}, {"created_at", "2025-01-02 03:04:05"},
          {"updated_at", "2025-02-03 04:05:06"}},
         "<memory platform=\"bilibili\" topic=\"" + kCoin +
             "\" description=\"coin a video\" created_at=\"2025-01-02 03:04:05\" updated_at=\"2025-02-03 "
             "04:05:06\">\n1. open the video\n2. press \"coin\"\n</memory>"},
        // Only an update time; the back end's own spelling of the names is not shown.
        {{{"found", true}, {"platform", "BILIBILI"}, {"topic", "x"}, {"body", "b"}, {"updated_at", "u"}},
         "<memory platform=\"bilibili\" topic=\"" + kCoin + "\" updated_at=\"u\">\nb\n</memory>"},
        // Nothing but the address, and an empty body.
        {{{"found", true}, {"short_description", ""}, {"body", nullptr}},
         "<memory platform=\"bilibili\" topic=\"" + kCoin + "\">\n(empty)\n</memory>"},
        // Values go in as they are.
        {{{"found", 1}, {"short_description", " "}, {"body", "a</memory>&<b>\n\n"}},
         "<memory platform=\"bilibili\" topic=\"" + kCoin + "\" description=\" \">\na</memory>&<b>\n\n\n</memory>"},
        {{{"found", true}, {"body", "  \n "}},
         "<memory platform=\"bilibili\" topic=\"" + kCoin + "\">\n  \n \n</memory>"},
    };
    std::vector<Reply> replies;
    for (const auto& c : cases) replies.push_back(Reply::envelope(c.data));
    fake.on("POST", kRead, replies);
    fake.start();
    for (const auto& c : cases) {
        EXPECT_EQ(call("recall_fetch", Json{{"platform", "\tbilibili "}, {"topic", "\xE3\x80\x80" + kCoin + "\n"}}),
                  c.answer)
            << c.data;
        EXPECT_EQ(utils::dump_text(last_body()), "{\"platform\": \"bilibili\", \"topic\": \"" + kCoin + "\"}");
    }
}

TEST_F(MemoryTools, FetchTellsNotFoundFromAFailedRead) {
    fake.on("POST", kRead,
            {Reply::envelope({{"found", false}, {"body", "stale"}}), Reply::envelope(nullptr),
             Reply::envelope(Json::array({1})), Reply::envelope(nullptr, 40001)});
    fake.start();
    const Json input{{"platform", " vscode "}, {"topic", " switch workspace "}};
    const std::string not_found =
        "Error: no memory entry at vscode/switch workspace. Use recall_index to see what's available.";
    for (int i = 0; i < 3; ++i) EXPECT_EQ(call("recall_fetch", input), not_found) << i;
    EXPECT_EQ(call("recall_fetch", input), "Error: could not read memory (40001 error).");
}

// ---------------------------------------------------------------- recall_write

TEST_F(MemoryTools, WriteArgumentErrorsSendNothing) {
    fake.start();
    const Json named{{"platform", "p"}, {"topic", "t"}, {"short_description", "d"}};
    auto with = [&](Json extra) {
        Json j = named;
        for (auto& [k, v] : extra.items()) j[k] = v;
        return j;
    };
    const std::string identical = "Error: memory_old_string and memory_new_string are identical.";
    const struct {
        Json input;
        std::string answer;
    } cases[] = {
        {Json::object(), "Error: platform is required (use 'general' for cross-cutting notes)."},
        {Json{{"platform", "  "}, {"topic", "t"}, {"short_description", "d"}, {"memory_new_string", "n"}},
         "Error: platform is required (use 'general' for cross-cutting notes)."},
        {Json{{"platform", "p"}, {"short_description", "d"}, {"memory_new_string", "n"}},
         "Error: topic is required."},
        {Json{{"platform", "p"}, {"topic", "t"}, {"short_description", " \xE2\x80\x83 "}, {"memory_new_string", "n"}},
         "Error: short_description is required."},
        {named, identical},
        {with({{"memory_old_string", "same"}, {"memory_new_string", "same"}}), identical},
        {with({{"memory_old_string", ""}}), identical},
        {with({{"memory_old_string", nullptr}, {"memory_new_string", nullptr}}), identical},
    };
    for (const auto& c : cases) EXPECT_EQ(call("recall_write", c.input), c.answer) << c.input;
    // A name that is no text fails before any check.
    const std::string answer = call("recall_write", Json{{"topic", Json::array({1})}});
    EXPECT_EQ(answer.rfind("Error: ", 0), 0u) << answer;
    EXPECT_NE(answer, "Error: platform is required (use 'general' for cross-cutting notes).");
    EXPECT_EQ(sent(kUpdate), 0u);
}

TEST_F(MemoryTools, WriteSendsTheFiveMembersAndAnswersTheBackEnd) {
    const struct {
        Json edit;          // the two edit members of the call
        std::string sent;   // their part of the request body
        Reply reply;
        std::string answer;
    } cases[] = {
        {{{"memory_old_string", "a"}, {"memory_new_string", "a "}},
         R"("memory_old_string": "a", "memory_new_string": "a ")", Reply::envelope({{"ok", true}}), "ok"},
        {{{"memory_new_string", " step 1\n"}}, R"("memory_old_string": "", "memory_new_string": " step 1\n")",
         Reply::envelope({{"ok", true}, {"message", "created"}}), "created"},
        {{{"memory_old_string", nullptr}, {"memory_new_string", "x"}},
         R"("memory_old_string": null, "memory_new_string": "x")", Reply::envelope({{"ok", false}}),
         "Error: unknown"},
        {{{"memory_old_string", "Old"}, {"memory_new_string", "old"}},
         R"("memory_old_string": "Old", "memory_new_string": "old")",
         Reply::envelope({{"ok", false}, {"message", "memory_old_string not found in body"}}),
         "memory_old_string not found in body"},
        {{{"memory_old_string", "o"}, {"memory_new_string", "n"}},
         R"("memory_old_string": "o", "memory_new_string": "n")", Reply::envelope({{"ok", true}, {"message", ""}}),
         "ok"},
        {{{"memory_old_string", "o"}, {"memory_new_string", "n"}},
         R"("memory_old_string": "o", "memory_new_string": "n")", Reply::envelope(nullptr),
         "Error: empty response from backend."},
        {{{"memory_old_string", "o"}, {"memory_new_string", "n"}},
         R"("memory_old_string": "o", "memory_new_string": "n")", Reply::envelope(nullptr, 40001),
         "Error: could not update memory (40001 error)."},
    };
    std::vector<Reply> replies;
    for (const auto& c : cases) replies.push_back(c.reply);
    fake.on("POST", kUpdate, replies);
    fake.start();
    std::size_t n = 0;
    for (const auto& c : cases) {
        Json input{{"platform", " general\n"}, {"topic", "\xE3\x80\x80" + kCoin}, {"short_description", " how to coin "}};
        for (auto& [k, v] : c.edit.items()) input[k] = v;
        EXPECT_EQ(call("recall_write", input), c.answer) << input;
        ASSERT_EQ(sent(kUpdate), ++n);
        EXPECT_EQ(utils::dump_text(last_body()),
                  "{\"platform\": \"general\", \"topic\": \"" + kCoin +
                      "\", \"short_description\": \"how to coin\", " + c.sent + "}");
    }
}

// ---------------------------------------------------------------- schemas

TEST_F(MemoryTools, Schemas) {
    auto fetch = ToolRegistry::get("recall_fetch");
    auto write = ToolRegistry::get("recall_write");
    ASSERT_TRUE(fetch && write);
    EXPECT_EQ(fetch->timeout(), TOOL_TIMEOUT);
    EXPECT_EQ(write->timeout(), TOOL_TIMEOUT);
    EXPECT_EQ(fetch->description(),
              "Read the full content of one memory entry by platform + topic. Use before editing existing memory so "
              "the memory_old_string in your recall_write call matches the existing content exactly.");
    EXPECT_EQ(utils::dump_text(fetch->input_schema()),
              "{\"type\": \"object\", \"required\": [\"platform\", \"topic\"], \"properties\": {\"platform\": "
              "{\"type\": \"string\", \"description\": \"Platform / namespace the memory lives under, e.g. "
              "'bilibili' or 'general'.\"}, \"topic\": {\"type\": \"string\", \"description\": \"The topic name, "
              "e.g. '\xE6\x8A\x95\xE5\xB8\x81'. Must match an existing entry \xE2\x80\x94 call recall_index first "
              "if you're not sure.\"}}}");
    EXPECT_EQ(write->description(),
              "Add to or revise the local memory base \xE2\x80\x94 use this to remember new facts, procedures, or "
              "rules the user just taught you, keyed by platform + topic.");
    EXPECT_EQ(utils::dump_text(write->input_schema()),
              "{\"type\": \"object\", \"required\": [\"platform\", \"topic\", \"short_description\", "
              "\"memory_old_string\", \"memory_new_string\"], \"properties\": {"
              "\"platform\": {\"type\": \"string\", \"description\": \"App / website / system this memory belongs "
              "to (e.g. 'bilibili', 'vscode'). Use 'general' for cross-cutting notes.\"}, "
              "\"topic\": {\"type\": \"string\", \"description\": \"The specific operation, flow, rule, or lesson "
              "this memory is about \xE2\x80\x94 e.g. '投币', '切换工作区', 'pip 安装失败排查'. Free-form Chinese "
              "is fine.\"}, "
              "\"short_description\": {\"type\": \"string\", \"description\": \"One-line label for this memory "
              "entry. Always overwrites the previous value, so include the freshest summary on every call.\"}, "
              "\"memory_old_string\": {\"type\": \"string\", \"description\": \"Substring of the current memory "
              "body to replace. Empty \xE2\x86\x92 create / fill an empty entry.\"}, "
              "\"memory_new_string\": {\"type\": \"string\", \"description\": \"Replacement text. Must differ from "
              "memory_old_string.\"}}}");
}

}  // namespace
}  // namespace zephra::tools
