#include <gtest/gtest.h>

#include <limits>

#include "app/utils/json_text.h"

using zephra::Json;
using namespace zephra::utils;

TEST(JsonText, SingleLineForm) {
    struct Case {
        Json in;
        const char* out;
    };
    const Case cases[] = {
        {Json(nullptr), "null"},
        {Json(true), "true"},
        {Json(-12), "-12"},
        {Json(18446744073709551615ull), "18446744073709551615"},
        {Json(1.0), "1.0"},
        {Json(1e16), "1e+16"},
        {Json(std::numeric_limits<double>::quiet_NaN()), "null"},
        {Json("中文 \u00e9"), "\"中文 \u00e9\""},
        {Json("q\"b\\s/\n\t\r\b\f\x01\x1f\x7f"), "\"q\\\"b\\\\s/\\n\\t\\r\\b\\f\\u0001\\u001f\x7f\""},
        {Json::array(), "[]"},
        {Json::object(), "{}"},
        {Json::parse(R"({"b": 1, "a": [1, 2.5, {"x": null}], "c": {}})"),
         R"({"b": 1, "a": [1, 2.5, {"x": null}], "c": {}})"},
    };
    for (const auto& c : cases) EXPECT_EQ(dump_text(c.in), c.out) << c.out;
}

TEST(JsonText, InvalidUtf8IsReplacedNotThrown) {
    Json j = {{"k\xff", "a\xc3"}};
    EXPECT_EQ(dump_text(j), "{\"k\ufffd\": \"a\ufffd\"}");
    EXPECT_EQ(dump_compact(j), "{\"k\ufffd\":\"a\ufffd\"}");
    EXPECT_EQ(dump_indented(j), "{\n  \"k\ufffd\": \"a\ufffd\"\n}");
}

TEST(JsonText, IndentedFormOfTheSettingsFile) {
    Json j = Json::parse(R"({"language": "zh", "other": [1, 2], "empty": [], "o": {"k": {}}, "f": false})");
    j["new"] = "中文";
    EXPECT_EQ(dump_indented(j),
              "{\n"
              "  \"language\": \"zh\",\n"
              "  \"other\": [\n"
              "    1,\n"
              "    2\n"
              "  ],\n"
              "  \"empty\": [],\n"
              "  \"o\": {\n"
              "    \"k\": {}\n"
              "  },\n"
              "  \"f\": false,\n"
              "  \"new\": \"中文\"\n"
              "}");
    EXPECT_EQ(dump_indented(Json::object()), "{}");
    EXPECT_EQ(dump_indented(Json::array({1}), 4), "[\n    1\n]");
    EXPECT_EQ(dump_indented(Json::array({1}), 0), "[\n1\n]");
}

TEST(JsonText, RoundTripsThroughParser) {
    const char* text = R"({"z": 1, "a": "x\ny", "m": [0.1, -3, true, null, "\u00e9"]})";
    Json j = Json::parse(text);
    EXPECT_EQ(Json::parse(dump_text(j)), j);
    EXPECT_EQ(Json::parse(dump_indented(j)), j);
}

// Strings are scanned eight bytes at a time: characters to escape at every
// position of a word, in long and short texts, come out as the parser's own
// writer has them (it escapes the same characters the same way).
TEST(JsonText, EscapesAtEveryPositionOfLongStrings) {
    const std::string specials[] = {"\"", "\\", "\n", "\x01", "\x1f", "\t", "\xc3\xa9", "\xe4\xb8\xad", "\x7f", " "};
    for (std::size_t length : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 17u, 64u}) {
        for (std::size_t at = 0; at <= length; ++at) {
            for (const auto& sp : specials) {
                std::string s(length, 'a');
                s.insert(at, sp);
                EXPECT_EQ(dump_text(Json(s)), Json(s).dump()) << length << " " << at;
            }
        }
    }
}

// The compact form is what the parser's own writer makes of valid values.
TEST(JsonText, CompactFormMatchesTheParsersWriter) {
    const Json cases[] = {
        Json(nullptr), Json(false), Json(-12), Json(18446744073709551615ull), Json(1.0), Json(0.1), Json(1e-05),
        Json(1e16), Json(123456.789), Json("中文 \u00e9 q\"b\\s/\n\x01\x7f"), Json::array(), Json::object(),
        Json::parse(R"({"b": 1, "a": [1, 2.5, {"x": null, "y": [[], {}]}], "c": {"d": "e"}})"),
    };
    for (const auto& c : cases) EXPECT_EQ(dump_compact(c), c.dump()) << c.dump();
}
