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

namespace {

// An object of `count` members "k0", "k1", ... with their numbers as values.
std::string numbered_object(std::size_t count) {
    std::string text = "{";
    for (std::size_t i = 0; i < count; ++i) text += (i ? ", \"k" : "\"k") + std::to_string(i) + "\": " + std::to_string(i);
    return text + "}";
}

}  // namespace

// What the library's own parser builds, member order included (the dump
// shows it), for small texts and objects large enough to be indexed.
TEST(JsonParseLimited, BuildsTheTreeTheLibraryBuilds) {
    std::string repeated = "{";
    for (int i = 0; i < 40; ++i) repeated += "\"k" + std::to_string(i % 23) + "\": " + std::to_string(i) + ", ";
    repeated += "\"k0\": {\"b\": 1, \"a\": 2, \"b\": 3}}";
    const std::string texts[] = {
        "{}", "[]", "null", "true", "-0", "18446744073709551615", "-9223372036854775808", "1.5e300", "\"\\u00e9\\ud83d\\ude00\"",
        "\xEF\xBB\xBF{\"bom\": 1}", " \n\t[1, [2, [3, {}]], {\"z\": [], \"a\": {\"y\": null}}] ",
        "{\"b\": 1, \"a\": 2, \"b\": 3}", repeated, numbered_object(100),
        "[{\"x\": 1, \"x\": [1, 2], \"y\": {\"x\": 2}}, {\"x\": 3}]",
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text.substr(0, 80));
        const Json want = Json::parse(text);
        const Json got = utils::parse_json_limited(text);
        EXPECT_EQ(got.dump(), want.dump());
        EXPECT_EQ(got, want);
        EXPECT_EQ(utils::parse_json_or_discarded(text).dump(), want.dump());
    }
    for (const char* bad : {"", "{", "{\"a\" 1}", "[1,]", "{\"a\": 1} x", "NaN", "[\"\x01\"]", "\"\xff\""}) {
        EXPECT_THROW((void)utils::parse_json_limited(bad), Json::parse_error) << bad;
        EXPECT_TRUE(utils::parse_json_or_discarded(bad).is_discarded()) << bad;
    }
}

// A callback sees what it sees with the library's parser and decides the
// same: values replaced, members whose key it rejects and objects it rejects
// at their end left out.
TEST(JsonParseLimited, CallbacksDecideAsWithTheLibrary) {
    struct Case {
        const char* name;
        Json::parser_callback_t callback;
    };
    std::vector<std::string> seen_here, seen_there;
    const auto recording = [](std::vector<std::string>& seen) {
        return [&seen](int depth, Json::parse_event_t event, Json& parsed) {
            seen.push_back(std::to_string(depth) + ":" + std::to_string(static_cast<int>(event)) + ":" + parsed.dump());
            return true;
        };
    };
    const Case cases[] = {
        {"marked texts become numbers",
         [](int, Json::parse_event_t event, Json& parsed) {
             if (event == Json::parse_event_t::value && parsed == "NaN") parsed = 0.5;
             return true;
         }},
        {"a rejected key",
         [](int, Json::parse_event_t event, Json& parsed) {
             return !(event == Json::parse_event_t::key && parsed == "secret");
         }},
        {"a rejected object",
         [](int, Json::parse_event_t event, Json& parsed) {
             return !(event == Json::parse_event_t::object_end && parsed.contains("drop"));
         }},
    };
    const std::string text =
        "{\"a\": \"NaN\", \"secret\": {\"x\": [1]}, \"list\": [{\"drop\": 1}, {\"keep\": \"NaN\"}], \"b\": {\"drop\": 2}}";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(utils::parse_json_limited(text, c.callback).dump(), Json::parse(text, c.callback).dump());
    }
    const Json here = utils::parse_json_limited(text, recording(seen_here));
    const Json there = Json::parse(text, recording(seen_there));
    EXPECT_EQ(here.dump(), there.dump());
    EXPECT_EQ(seen_here, seen_there);
    // A rejected top-level value reads as null.
    const auto reject_all = [](int, Json::parse_event_t, Json&) { return false; };
    EXPECT_EQ(utils::parse_json_limited("{\"a\": 1}", reject_all), Json(nullptr));
    EXPECT_EQ(utils::parse_json_limited("7", reject_all), Json(nullptr));
}

// 100,000 members read in one pass over the text: in order, each with its
// value, a repeated key in its first place.
TEST(JsonParseLimited, LargeObjectsKeepTheirOrder) {
    std::string text = numbered_object(100000);
    text.insert(text.size() - 1, ", \"k7\": -1");
    for (const bool discarding : {false, true}) {
        SCOPED_TRACE(discarding);
        const Json got = discarding ? utils::parse_json_or_discarded(text) : utils::parse_json_limited(text);
        ASSERT_TRUE(got.is_object());
        ASSERT_EQ(got.size(), 100000u);
        std::size_t i = 0;
        for (const auto& [key, value] : got.items()) {
            ASSERT_EQ(key, "k" + std::to_string(i));
            ASSERT_EQ(value, i == 7 ? -1 : static_cast<int>(i));
            ++i;
        }
    }
}
