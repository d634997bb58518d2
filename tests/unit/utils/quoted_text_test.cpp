#include <gtest/gtest.h>

#include "app/utils/error_kind.h"
#include "app/utils/quoted_text.h"

using namespace zephra;

TEST(QuotedText, QuotesAndEscapesLikeTheMessagesShowThem) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"OK", "'OK'"},
        {"", "''"},
        {"it's", "\"it's\""},
        {"say \"hi\"", "'say \"hi\"'"},
        {"both ' and \"", "'both \\' and \"'"},
        {"a\\b", "'a\\\\b'"},
        {"tab\there\nline\r", "'tab\\there\\nline\\r'"},
        {std::string("\x01", 1), "'\\x01'"},
        {"\u00a0", "'\\xa0'"},
        {"\u200b", "'\\u200b'"},
        {"\u2028", "'\\u2028'"},
        {"页面顶部的'登录'按钮", "\"页面顶部的'登录'按钮\""},
        {"\U0001F600 ok", "'\U0001F600 ok'"},
    };
    for (const auto& c : cases) EXPECT_EQ(utils::quoted_text(c.in), c.out) << c.in;
}

TEST(QuotedText, ListForm) {
    EXPECT_EQ(utils::quoted_list({}), "[]");
    EXPECT_EQ(utils::quoted_list({"left", "10"}), "['left', '10']");
}

TEST(QuotedText, UnquoteDropsOneMatchingPairAfterTrimming) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"  'a b' ", "a b"},
        {"\"x\"", "x"},
        {"\"\"", ""},
        {"\"''\"", "''"},
        {"\"x'", "\"x'"},
        {"\"", "\""},
        {"plain", "plain"},
        {"\u3000'\u767b\u5f55'\u00a0", "\u767b\u5f55"},
        {"' inner space '", " inner space "},
    };
    for (const auto& c : cases) EXPECT_EQ(utils::unquote(c.in), c.out) << c.in;
}

TEST(QuotedText, PrintableCodePoints) {
    for (char32_t cp : {U' ', U'a', U'\u767b', U'\U0001F600'}) EXPECT_TRUE(utils::is_printable(cp)) << int(cp);
    for (char32_t cp : {U'\t', U'\x7f', U'\u00a0', U'\u200b', U'\u2028', U'\ue000', U'\U000E0001'})
        EXPECT_FALSE(utils::is_printable(cp)) << int(cp);
}

TEST(ErrorKind, NamesTheProgramsOwnKindsAndOthersByType) {
    EXPECT_EQ(error_text(ValueError("bad")), "ValueError: bad");
    EXPECT_EQ(error_text(std::invalid_argument("bad")), "ValueError: bad");
    EXPECT_EQ(error_text(RuntimeError("failed")), "RuntimeError: failed");
    EXPECT_EQ(error_text(std::runtime_error("failed")), "RuntimeError: failed");
    EXPECT_EQ(error_kind(std::out_of_range("x")), "out_of_range");
}
