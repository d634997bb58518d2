#include <gtest/gtest.h>

#include "app/utils/join.h"
#include "app/utils/text.h"

using namespace zephra::utils;

TEST(Text, TrimUsesUnicodeWhiteSpace) {
    struct Case {
        std::string in, both, left, right;
    };
    const Case cases[] = {
        {"", "", "", ""},
        {"  a b  ", "a b", "a b  ", "  a b"},
        {"\t\n\r\v\f x \x1c\x1f", "x", "x \x1c\x1f", "\t\n\r\v\f x"},
        {"\u00a0\u3000中文\u2028\u205f", "中文", "中文\u2028\u205f", "\u00a0\u3000中文"},
        {"\u0085\u1680\u2000\u200a\u2029\u202fa", "a", "a", "\u0085\u1680\u2000\u200a\u2029\u202fa"},
        // zero width space and BOM are not white space
        {"\u200bx\u200b", "\u200bx\u200b", "\u200bx\u200b", "\u200bx\u200b"},
        {"\ufeff x", "\ufeff x", "\ufeff x", "\ufeff x"},
        {"   ", "", "", ""},
        // invalid bytes are kept, never taken for white space
        {" \xff ", "\xff", "\xff ", " \xff"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trim(c.in), c.both) << c.in;
        EXPECT_EQ(trim_left(c.in), c.left) << c.in;
        EXPECT_EQ(trim_right(c.in), c.right) << c.in;
    }
}

TEST(Text, ValidationAndReplacement) {
    struct Case {
        std::string in;
        bool valid;
        std::string repaired;
    };
    const std::string R = "\ufffd";
    const Case cases[] = {
        {"plain", true, "plain"},
        {"中文 😀", true, "中文 😀"},
        {"a\x80z", false, "a" + R + "z"},                 // stray continuation
        {"\xc0\xaf", false, R + R},                       // overlong
        {"\xe0\x80\xaf", false, R + R + R},               // overlong 3-byte
        {"\xed\xa0\x80", false, R + R + R},               // surrogate
        {"\xf4\x90\x80\x80", false, R + R + R + R},       // above U+10FFFF
        {"\xe4\xb8", false, R},                           // truncated: one subpart
        {"\xe4\xb8x", false, R + "x"},
        {"\xf0\x9f\x98", false, R},
        {"\xff\xfe", false, R + R},
        {std::string("a\0b", 3), true, std::string("a\0b", 3)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_valid_utf8(c.in), c.valid) << c.in;
        EXPECT_EQ(to_valid_utf8(c.in), c.repaired) << c.in;
        EXPECT_EQ(encode_utf8(decode_utf8(c.in)), c.repaired) << c.in;
    }
    // Long ASCII runs are checked a word at a time: a bad or cut sequence at
    // any position is still found.
    for (std::size_t at = 0; at <= 17; ++at) {
        for (const std::string bad : {"\x80", "\xe4\xb8", "\xff"}) {
            std::string s(17, 'a');
            s.insert(at, bad);
            EXPECT_FALSE(is_valid_utf8(s)) << at;
            s.replace(at, bad.size(), "\xe4\xb8\xad");
            EXPECT_TRUE(is_valid_utf8(s)) << at;
        }
    }
}

TEST(Text, CountAndCutByCodePoints) {
    struct Case {
        std::string in;
        std::size_t count;
        std::size_t n;
        std::string cut;
    };
    const Case cases[] = {
        {"", 0, 3, ""},
        {"hello", 5, 3, "hel"},
        {"中文字符", 4, 2, "中文"},
        {"a😀b", 3, 2, "a😀"},
        {"a😀b", 3, 1, "a"},
        {"ab", 2, 10, "ab"},
        {"e\u0301x", 3, 1, "e"},  // combining marks are code points of their own
        {"\xe4\xb8x", 2, 1, "\xe4\xb8"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(count_code_points(c.in), c.count) << c.in;
        EXPECT_EQ(cut_code_points(c.in, c.n), c.cut) << c.in;
    }
}

TEST(Text, EncodeRejectsSurrogatesAndOutOfRange) {
    EXPECT_EQ(encode_utf8(U"\U0001F600"), "😀");
    std::u32string bad = {0xD800, 0x110000, U'x'};
    EXPECT_EQ(encode_utf8(bad), "\ufffd\ufffdx");
}

TEST(Text, Utf16BothWays) {
    EXPECT_EQ(utf16_units(U'a'), u"a");
    EXPECT_EQ(utf16_units(U'\U0001F600'), u"\U0001F600");
    EXPECT_EQ(utf16_units(0xDC00), u"\ufffd");
    EXPECT_EQ(utf16_to_utf8(u"h\u00e9\U0001F600"), "h\u00e9\U0001F600");
    // Unpaired halves, leading, trailing and reversed.
    const std::u16string lone = {0xD83D, u'x', 0xDE00, 0xDE00, 0xD83D};
    EXPECT_EQ(utf16_to_utf8(lone), "\ufffdx\ufffd\ufffd\ufffd");
}

TEST(Text, Join) {
    EXPECT_EQ(join({}, "\n"), "");
    EXPECT_EQ(join({""}, "\n"), "");
    EXPECT_EQ(join({"a"}, ", "), "a");
    EXPECT_EQ(join({"a", "", "c"}, "\n"), "a\n\nc");
    EXPECT_EQ(join({"x", "y"}, ""), "xy");
}
