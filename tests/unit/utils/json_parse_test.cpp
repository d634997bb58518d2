#include "app/utils/json_parse.h"

#include <gtest/gtest.h>

#include <string>

using zephra::Json;
namespace utils = zephra::utils;

namespace {

std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

}  // namespace

TEST(JsonParseLimited, DepthCountsBracketsOutsideStringsOnly) {
    struct Case {
        std::string text;
        std::size_t depth;
    };
    const Case cases[] = {
        {"1", 0},
        {"[]", 1},
        {"{\"a\": [1, {\"b\": []}]}", 4},
        {"[\"[[[[\"]", 1},
        {"[\"\\\"[[[\"]", 1},             // an escaped quote does not end the string
        {"[\"\\\\\", [[]]]", 3},          // an escaped backslash does
        {"]]]][", 1},                      // stray closers never count below zero
        {"\"unterminated [[[", 0},
        {"[\"tail\\", 1},
    };
    for (const auto& c : cases) EXPECT_EQ(utils::json_nesting_depth(c.text), c.depth) << c.text;
}

TEST(JsonParseLimited, RefusesTooDeepBeforeBuildingAndAcceptsTheLimit) {
    const std::string at_limit = nested_arrays(utils::MAX_JSON_DEPTH);
    EXPECT_TRUE(utils::parse_json_limited(at_limit).is_array());
    EXPECT_FALSE(utils::parse_json_or_discarded(at_limit).is_discarded());

    // 300,000 levels: the size of body that used to overflow the stack.
    const std::string deep = nested_arrays(300000);
    try {
        (void)utils::parse_json_limited(deep);
        FAIL() << "no refusal";
    } catch (const Json::parse_error& e) {
        EXPECT_NE(std::string(e.what()).find(utils::json_too_deep_text()), std::string::npos) << e.what();
    }
    EXPECT_TRUE(utils::parse_json_or_discarded(deep).is_discarded());
    EXPECT_THROW((void)utils::parse_json_limited(deep, [](int, Json::parse_event_t, Json&) { return true; }),
                 Json::parse_error);
    // Objects count as well as arrays.
    std::string objects;
    for (std::size_t i = 0; i <= utils::MAX_JSON_DEPTH; ++i) objects += "{\"k\":";
    objects += "1" + std::string(utils::MAX_JSON_DEPTH + 1, '}');
    EXPECT_THROW((void)utils::parse_json_limited(objects), Json::parse_error);
}

TEST(JsonParseLimited, ParsesLikeTheLibraryOtherwise) {
    EXPECT_EQ(utils::parse_json_limited("{\"b\": 1, \"a\": [\"x]\"]}").dump(), "{\"b\":1,\"a\":[\"x]\"]}");
    EXPECT_THROW((void)utils::parse_json_limited("{\"a\": "), Json::parse_error);
    EXPECT_TRUE(utils::parse_json_or_discarded("nope").is_discarded());
}

TEST(JsonParseLimited, NumbersBeyondADoubleAreRefusedAsParseErrors) {
    const auto keep_all = [](int, Json::parse_event_t, Json&) { return true; };
    for (const char* number : {"1e999", "-1e999", "1E+400"}) {
        for (const std::string& text :
             {std::string(number), "{\"cost\": " + std::string(number) + "}", "[1, " + std::string(number) + ", 2]"}) {
            SCOPED_TRACE(text);
            try {
                (void)utils::parse_json_limited(text);
                ADD_FAILURE() << "no refusal";
            } catch (const Json::parse_error& e) {
                EXPECT_NE(std::string(e.what()).find(number), std::string::npos) << e.what();
            }
            EXPECT_THROW((void)utils::parse_json_limited(text, keep_all), Json::parse_error);
            EXPECT_TRUE(utils::parse_json_or_discarded(text).is_discarded());
        }
    }
    // The largest doubles still read.
    EXPECT_EQ(utils::parse_json_limited("[1.7e308, -1.7e308, 1]"), Json::array({1.7e308, -1.7e308, 1}));
}
