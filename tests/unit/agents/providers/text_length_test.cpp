#include "app/agents/providers/text_length.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

using zephra::Json;
using zephra::agents::providers::text_length;

TEST(TextLength, IsTheLengthOfTheOneLineText) {
    const Json cases[] = {
        nullptr,
        true,
        false,
        0,
        -1,
        std::numeric_limits<std::int64_t>::min(),
        std::numeric_limits<std::uint64_t>::max(),
        1.0,
        0.1,
        1e-05,
        1e+16,
        -2.5e-300,
        std::nan(""),
        std::numeric_limits<double>::infinity(),
        "",
        "plain",
        "中文 ✅ 𝄞",
        "quote \" backslash \\ slash /",
        "\n\r\t\b\f",
        std::string("nul \0 esc \x1b del \x7f", 17),
        "bad \xff byte \xe4\xb8 cut",
        "\xc0\xaf overlong \xed\xa0\x80 surrogate",
        std::string(1000, 'x') + "\"" + std::string(7, 'y') + "\x01",
        Json::array(),
        Json::object(),
        Json::array({1, "two", nullptr, Json::array({Json::object()})}),
        Json{{"key \"q\"", 1}, {"中", Json{{"n", Json::array({1.5, false})}}}, {"bad\xff", "v"}},
    };
    for (const auto& c : cases) {
        const std::string text = zephra::utils::dump_text(c);
        EXPECT_EQ(text_length(c), text.size()) << text;
    }
}

TEST(TextLength, LargeRequestRecord) {
    Json record = Json::object();
    Json messages = Json::array();
    for (int i = 0; i < 50; ++i)
        messages.push_back(Json{{"role", i % 2 ? "assistant" : "user"},
                                {"content", Json::array({Json{{"type", "text"}, {"text", "step " + std::to_string(i) + "\n"}},
                                                         Json{{"type", "image"},
                                                              {"source", "data:image/webp;base64," +
                                                                             std::string(20000 + i, 'A')}}})}});
    record["messages"] = messages;
    record["max_tokens"] = 32000;
    record["system_prompt"] = nullptr;
    record["temperature"] = 0.7;
    EXPECT_EQ(text_length(record), zephra::utils::dump_text(record).size());
}
