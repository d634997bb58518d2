// picture_look: the keyframe blocks it adds for the next user message and its
// error texts, run through the tool registry as the question runner does.
#include "app/tools/clip/picture_look.h"

#include <gtest/gtest.h>

using namespace zephra;
using namespace zephra::tools;

namespace {

struct PictureLook : ::testing::Test {
    std::shared_ptr<BlockBuffer> buf = std::make_shared<BlockBuffer>();
    SharedToolState state;
    void SetUp() override { ToolRegistry::reset_for_tests(std::vector<std::string>{"picture_look"}); }
    void TearDown() override { ToolRegistry::reset_for_tests(); }
    void refs(std::map<std::string, std::string> m) {
        state.image_refs = std::make_shared<const std::map<std::string, std::string>>(std::move(m));
        state.attached_blocks_buffer = buf;
    }
    std::string call(const Json& input, const SharedToolState* s) {
        return ToolRegistry::execute("picture_look", input, s).get<std::string>();
    }
    std::string call(const Json& input) { return call(input, &state); }
};

std::map<std::string, std::string> frames(int from, int to) {
    std::map<std::string, std::string> m;
    for (int i = from; i <= to; ++i) m["#f_" + std::to_string(i)] = "https://img/" + std::to_string(i);
    return m;
}

}  // namespace

TEST_F(PictureLook, AFoundKeyframeGoesIntoTheBufferAsCaptionAndImage) {
    refs(frames(1, 3));
    EXPECT_EQ(call({{"image_id", "  #f_3 "}}), "Image #f_3 attached in the next user message.");
    EXPECT_EQ(call({{"image_id", "#f_1"}}), "Image #f_1 attached in the next user message.");
    const auto blocks = buf->snapshot();
    ASSERT_EQ(blocks.size(), 4u);
    EXPECT_EQ(blocks[0], (Json{{"type", "input_text"}, {"text", "below is the image of #f_3"}}));
    EXPECT_EQ(blocks[1], (Json{{"type", "input_image"}, {"image_url", "https://img/3"}}));
    EXPECT_EQ(blocks[2]["text"], "below is the image of #f_1");

    SharedToolState no_buffer;
    no_buffer.image_refs = state.image_refs;
    EXPECT_EQ(call({{"image_id", "#f_2"}}, &no_buffer), "Image #f_2 attached in the next user message.");
    const Json schema = ToolRegistry::get("picture_look")->schema();
    EXPECT_EQ(schema["input_schema"]["required"], Json::array({"image_id"}));
    EXPECT_FALSE(schema["input_schema"]["properties"]["image_id"].contains("pattern"));
}

TEST_F(PictureLook, MalformedIdsAreRefusedWithTheirQuotedForm) {
    refs(frames(1, 3));
    for (const auto& [input, shown] : std::vector<std::pair<Json, std::string>>{
             {Json{{"image_id", "f_3"}}, "'f_3'"},
             {Json{{"image_id", "#F_3"}}, "'#F_3'"},
             {Json{{"image_id", "#f_"}}, "'#f_'"},
             {Json{{"image_id", "#f_3a"}}, "'#f_3a'"},
             {Json{{"image_id", "#a_3"}}, "'#a_3'"},
             {Json{{"image_id", "it's"}}, "\"it's\""},
             {Json{{"image_id", 3}}, "'3'"},
             {Json::object(), "''"},
         })
        EXPECT_EQ(call(input), "Error: image_id must look like '#f_N' (got " + shown + ")") << input.dump();
    EXPECT_TRUE(buf->snapshot().empty());
}

TEST_F(PictureLook, AMissingIdListsTheAvailableOnesInNumericOrder) {
    refs(frames(0, 11));
    EXPECT_EQ(call({{"image_id", "#f_99"}}),
              "Error: image_id '#f_99' not in this recording. Available: #f_0, #f_1, #f_2, #f_3, #f_4, #f_5, #f_6, "
              "#f_7, \xE2\x80\xA6 (12 total)");
    refs(frames(1, 8));
    EXPECT_EQ(call({{"image_id", "#f_9"}}),
              "Error: image_id '#f_9' not in this recording. Available: #f_1, #f_2, #f_3, #f_4, #f_5, #f_6, #f_7, #f_8");
    refs(frames(1, 9));
    EXPECT_NE(call({{"image_id", "#f_10"}}).find("#f_8, \xE2\x80\xA6 (9 total)"), std::string::npos);
    refs({{"#f_10", "u"}, {"#f_2", ""}, {"#a_1", "u"}});
    EXPECT_EQ(call({{"image_id", "#f_2"}}), "Error: image_id '#f_2' not in this recording. Available: #f_2, #f_10");
    EXPECT_EQ(call({{"image_id", "#f_3"}}, nullptr), "Error: image_id '#f_3' not in this recording. Available: ");
}
