// Model input, image pruning and the dangling-call repair.
#include <gtest/gtest.h>

#include "app/agents/history_keeper.h"
#include "app/utils/json_parse.h"
#include "app/utils/json_text.h"

#include <string>
#include <vector>

using zephra::Json;
using zephra::agents::HistoryItems;
using zephra::agents::HistoryKeeper;

namespace {

std::shared_ptr<HistoryKeeper> input_keeper(const Json& items, int compress_count = 0, const std::string& summary = "") {
    return HistoryKeeper::from_dict(
        Json{{"items", items}, {"compress_count", compress_count}, {"compressed_summary", summary}});
}

Json input_tool_out(const std::string& id, const std::string& output, std::vector<std::string> urls = {}) {
    Json j{{"type", "function_call_output"}, {"call_id", id}, {"output", output}};
    if (!urls.empty()) j["image_urls"] = urls;
    return j;
}

Json input_call(const std::string& id) {
    return Json{{"type", "function_call"}, {"name", "t"}, {"arguments", "{}"}, {"call_id", id}};
}

Json input_user(const std::string& text) { return Json{{"role", "user"}, {"content", text}}; }

std::string text_of(const HistoryItems& items) {
    return zephra::utils::dump_text(zephra::agents::items_to_json(items));
}

// Prunes with the console captured; returns the pruned input and the line.
std::pair<HistoryItems, std::string> prune(HistoryKeeper& h) {
    testing::internal::CaptureStdout();
    HistoryItems out = h.build_pruned_input();
    return {out, testing::internal::GetCapturedStdout()};
}

}  // namespace

TEST(ModelInput, CompressedSummaryExchange) {
    Json items = Json::array({input_user("a"), input_user("b"), input_user("c"), input_user("d"), input_user("e")});
    auto h = input_keeper(items, 2, "one line");
    HistoryItems in = h->get_api_messages();
    ASSERT_EQ(in.size(), 5u);
    EXPECT_EQ((*in[0])["content"],
              "<history>\nThe first 2 items have been compressed:\n<compressed_summary>\none line\n"
              "</compressed_summary>\n</history>");
    EXPECT_EQ(text_of({in[1]}),
              R"([{"role": "assistant", "content": "Understood. I have reviewed the compressed conversation history."}])");
    EXPECT_EQ((*in[2])["content"], "c");
    EXPECT_EQ(in[2].get(), h->items()[2].get());  // shared, not copied

    EXPECT_EQ(input_keeper(items, 2, "")->get_api_messages().size(), 3u);
    EXPECT_EQ(input_keeper(items, 0, "x")->get_api_messages().size(), 5u);
}

TEST(ModelInput, NeedsImagePruningThresholds) {
    HistoryKeeper h;
    for (int i = 0; i < 15; ++i) h.add_function_call_output("c" + std::to_string(i), "x", {"u"});
    EXPECT_FALSE(h.needs_image_pruning());
    h.add_function_call_output("c15", "x", {"u"});
    EXPECT_TRUE(h.needs_image_pruning());
    auto [out, line] = prune(h);
    EXPECT_EQ(h.screenshots_at_last_prune(), 16);
    for (int i = 16; i < 21; ++i) h.add_function_call_output("c" + std::to_string(i), "x", {"u"});
    EXPECT_FALSE(h.needs_image_pruning());
    h.add_function_call_output("c21", "x", {"u"});
    EXPECT_TRUE(h.needs_image_pruning());
}

TEST(ModelInput, TenImagesAreNotPruned) {
    HistoryKeeper h;
    for (int i = 0; i < 10; ++i) h.add_function_call_output("c", "x", {"u"});
    auto [out, line] = prune(h);
    EXPECT_EQ(out.size(), 10u);
    EXPECT_EQ(line, "");
    EXPECT_EQ(h.screenshots_at_last_prune(), std::nullopt);
}

TEST(ModelInput, OldestToolImagesAreDropped) {
    HistoryKeeper h;
    for (int i = 0; i < 12; ++i) h.add_function_call_output("c" + std::to_string(i), "out", {"u" + std::to_string(i)});
    const std::string before = zephra::utils::dump_text(h.to_dict().to_json());
    auto [out, line] = prune(h);
    ASSERT_EQ(out.size(), 12u);
    EXPECT_EQ(text_of({out[0]}), R"([{"type": "function_call_output", "call_id": "c0", "output": "out"}])");
    EXPECT_FALSE(out[1]->contains("image_urls"));
    EXPECT_EQ((*out[2])["image_urls"], Json::array({"u2"}));
    EXPECT_EQ(line, "\x1b[33m[Prune] Dropped 2 images (12 \xE2\x86\x92 12 items), keeping last 10\x1b[0m\n");
    // The store itself is untouched.
    EXPECT_EQ(zephra::utils::dump_text(h.to_dict().to_json()), before);
    EXPECT_EQ(h.count_screenshots(), 12);
}

TEST(ModelInput, PrunedItemShapes) {
    struct Case {
        const char* name;
        Json item;       // the oldest item, followed by ten newer images
        int dropped;     // images dropped from it
        Json expected;   // its pruned form
    };
    const std::vector<Case> cases = {
        {"empty output gets placeholder", input_tool_out("a", "  ", {"u"}), 1,
         Json::parse(R"({"type":"function_call_output","call_id":"a","output":"[image pruned]"})")},
        {"empty entry stays, output kept", input_tool_out("a", "", {"r1", "", "r2"}), 2,
         Json::parse(R"({"type":"function_call_output","call_id":"a","output":"","image_urls":[""]})")},
        {"user text kept, newer image stays",
         Json::parse(R"({"role":"user","content":[{"type":"input_text","text":"words"},{"type":"input_image","image_url":"i1"},{"type":"input_image","image_url":"i2"}]})"),
         1,
         Json::parse(R"({"role":"user","content":[{"type":"input_text","text":"words"},{"type":"input_image","image_url":"i2"}]})")},
        {"user image only",
         Json::parse(R"({"role":"user","content":[{"type":"input_image","image_url":"i1"}]})"), 1,
         Json::parse(R"({"role":"user","content":[{"type":"input_text","text":"[image pruned]"}]})")},
        {"blank user text",
         Json::parse(R"({"role":"user","content":[{"type":"input_text","text":"   "},{"type":"input_image","image_url":"i1"}]})"), 1,
         Json::parse(R"({"role":"user","content":[{"type":"input_text","text":"   "},{"type":"input_text","text":"[image pruned]"}]})")},
    };
    for (const auto& c : cases) {
        Json items = Json::array({c.item});
        // Enough newer images that exactly `dropped` of the first item go.
        const int own = zephra::agents::HistoryKeeper::from_dict(Json{{"items", items}})->count_screenshots();
        const int newer = 10 - own + c.dropped;
        for (int i = 0; i < newer; ++i) items.push_back(input_tool_out("n" + std::to_string(i), "x", {"n"}));
        auto h = input_keeper(items);
        auto [out, line] = prune(*h);
        ASSERT_EQ(out.size(), items.size()) << c.name;
        EXPECT_EQ(zephra::utils::dump_text(*out[0]), zephra::utils::dump_text(c.expected)) << c.name;
    }
}

// Items with 50,000 members besides their own (a conversation file another
// program wrote) are pruned in one pass, every member kept in its place.
TEST(ModelInput, WideItemsArePrunedWithTheirMembersInOrder) {
    std::string wide;
    for (int i = 0; i < 50000; ++i) wide += ",\"m" + std::to_string(i) + "\":" + std::to_string(i % 10);
    const auto read = [](const std::string& text) { return zephra::utils::parse_json_limited(text); };
    const Json tool = read(R"({"type":"function_call_output","call_id":"a","output":"o","image_urls":["u"])" + wide + "}");
    const Json user = read(R"({"role":"user","content":[{"type":"input_image","image_url":"i1"}])" + wide + "}");
    const Json tool_pruned = read(R"({"type":"function_call_output","call_id":"a","output":"o")" + wide + "}");
    const Json user_pruned =
        read(R"({"role":"user","content":[{"type":"input_text","text":"[image pruned]"}])" + wide + "}");
    Json items = Json::array({tool, user});
    for (int i = 0; i < 10; ++i) items.push_back(input_tool_out("n" + std::to_string(i), "x", {"n"}));
    auto h = input_keeper(items);
    auto [out, line] = prune(*h);
    ASSERT_EQ(out.size(), items.size());
    EXPECT_EQ(zephra::utils::dump_compact(*out[0]), zephra::utils::dump_compact(tool_pruned));
    EXPECT_EQ(zephra::utils::dump_compact(*out[1]), zephra::utils::dump_compact(user_pruned));
}

TEST(ModelInput, DroppedScreenshotTakesItsCall) {
    Json items = Json::array();
    items.push_back(Json{{"type", "computer_call"}, {"call_id", "s1"}, {"actions", Json::array()}});
    items.push_back(Json{{"type", "computer_call_output"}, {"call_id", "s1"},
                         {"output", {{"type", "computer_screenshot"}, {"image_url", "shot"}}}});
    items.push_back(Json{{"type", "computer_call_output"}, {"call_id", ""},
                         {"output", {{"type", "computer_screenshot"}, {"image_url", "shot2"}}}});
    for (int i = 0; i < 10; ++i) items.push_back(input_tool_out("n" + std::to_string(i), "x", {"n"}));
    auto h = input_keeper(items);
    auto [out, line] = prune(*h);
    EXPECT_EQ(out.size(), items.size() - 2);
    EXPECT_EQ((*out[0])["call_id"], "");  // no call id: stays with its image
    EXPECT_NE(line.find("Dropped 2 images (13 \xE2\x86\x92 11 items)"), std::string::npos);
}

TEST(ModelInput, EveryCallStaysBoundedOnceImagesPileUp) {
    HistoryKeeper h;
    for (int i = 0; i < 15; ++i) h.add_function_call_output("c", "x", {"u"});
    EXPECT_EQ(h.get_model_input().size(), 15u);
    auto images_in = [](const HistoryItems& in) {
        return HistoryKeeper::from_dict(Json{{"items", zephra::agents::items_to_json(in)}})->count_screenshots();
    };
    EXPECT_EQ(images_in(h.get_model_input()), 15);
    h.add_function_call_output("c", "x", {"u"});
    prune(h);
    // Calls after the prune point still send only the newest ten images,
    // instead of every image of the history again.
    for (int i = 0; i < 4; ++i) {
        h.add_function_call_output("c", "x", {"u"});
        EXPECT_FALSE(h.needs_image_pruning());
        EXPECT_EQ(images_in(h.get_model_input()), 10);
    }
    testing::internal::CaptureStdout();
    h.get_model_input();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(ModelInput, RecentScreenshotUrls) {
    Json items = Json::array();
    for (int i = 0; i < 12; ++i)
        items.push_back(Json{{"type", "computer_call_output"}, {"call_id", "c"},
                             {"output", {{"type", "computer_screenshot"}, {"image_url", "s" + std::to_string(i)}}}});
    items.push_back(Json{{"type", "computer_call_output"}, {"output", "text"}});
    auto urls = input_keeper(items)->_get_recent_screenshot_urls();
    ASSERT_EQ(urls.size(), 10u);
    EXPECT_EQ(urls.front(), "s2");
    EXPECT_EQ(urls.back(), "s11");
}

// --- repair ------------------------------------------------------------------------------------

TEST(Repair, Table) {
    struct Case {
        const char* name;
        Json items;
        bool changed;
        std::vector<std::string> kept_ids;  // call ids (or roles) left, in order
    };
    const Json msg = Json::parse(R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":"t"}]})");
    const std::vector<Case> cases = {
        {"empty", Json::array(), false, {}},
        {"unpaired call", Json::array({input_user("u"), msg, input_call("A"), input_tool_out("A", "r"), input_call("B")}), true,
         {"user", "message", "A", "A"}},
        {"orphan output", Json::array({input_tool_out("Z", "r"), input_user("u")}), true, {"user"}},
        {"empty id stays", Json::array({input_call("")}), false, {""}},
        {"kinds not told apart",
         Json::array({input_call("x"), Json{{"type", "computer_call_output"}, {"call_id", "x"}}}), false, {"x", "x"}},
        {"duplicates kept", Json::array({input_call("x"), input_call("x"), input_tool_out("x", "r")}), false, {"x", "x", "x"}},
    };
    for (const auto& c : cases) {
        auto h = input_keeper(c.items);
        EXPECT_EQ(h->close_dangling_tool_calls(), c.changed) << c.name;
        EXPECT_FALSE(h->close_dangling_tool_calls()) << c.name;
        std::vector<std::string> ids;
        for (const auto& it : h->items()) {
            if (it->contains("call_id")) ids.push_back((*it)["call_id"].get<std::string>());
            else if (it->contains("type")) ids.push_back((*it)["type"].get<std::string>());
            else ids.push_back((*it)["role"].get<std::string>());
        }
        EXPECT_EQ(ids, c.kept_ids) << c.name;
    }
}

TEST(Repair, CompressCountFollowsRemovedItems) {
    // Ten covered items, 12 in all; four unpaired calls removed from inside
    // the covered prefix: the summary now covers six real items.
    Json items = Json::array();
    for (int i = 0; i < 12; ++i) items.push_back(i % 3 == 0 ? input_call("d" + std::to_string(i)) : input_user("u"));
    auto h = input_keeper(items, 10, "s");
    EXPECT_TRUE(h->close_dangling_tool_calls());
    EXPECT_EQ(h->count(), 8u);
    EXPECT_EQ(h->compress_count(), 6);
    // Removed item beyond the covered prefix: the count stays.
    auto g = input_keeper(Json::array({input_user("a"), input_user("b"), input_user("c"), input_user("d"), input_call("late")}), 3, "s");
    EXPECT_TRUE(g->close_dangling_tool_calls());
    EXPECT_EQ(g->compress_count(), 3);
    // Removed at position 1 inside a prefix of 3: the real items 0 and 2 stay covered.
    auto k = input_keeper(Json::array({input_user("a"), input_call("gone"), input_user("c"), input_user("d")}), 3, "s");
    EXPECT_TRUE(k->close_dangling_tool_calls());
    EXPECT_EQ(k->compress_count(), 2);
    EXPECT_EQ((*k->get_api_messages()[2])["content"], "d");
}

TEST(Repair, PairedHistoryIsLeftInPlace) {
    auto h = input_keeper(Json::array({input_user("a"), input_call("x"), input_tool_out("x", "r")}), 1, "s");
    const auto before = h->items();
    EXPECT_FALSE(h->close_dangling_tool_calls());
    EXPECT_EQ(h->items()[1].get(), before[1].get());
    EXPECT_EQ(h->compress_count(), 1);
}
