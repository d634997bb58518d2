#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/utils/json_fields.h"

using zephra::Json;
using namespace zephra::utils;

namespace {

const Json kRecord = Json::parse(R"({"text": "hi", "empty": "", "null": null, "zero": 0, "num": 5, "real": 1.5,
    "no": false, "yes": true, "list": [1, "a"], "none": [], "map": {"a": 1}, "nomap": {}})");

std::string not_text(std::string_view key, const Json&) { return "input " + std::string(key) + " is not text"; }

}  // namespace

TEST(JsonFields, GivenMemberFollowsItsUnsetRule) {
    struct Case {
        const char* key;
        bool absent, absent_or_null, falsy;  // given under each rule
    };
    const std::vector<Case> cases = {
        {"missing", false, false, false}, {"null", true, false, false}, {"empty", true, true, false},
        {"zero", true, true, false},      {"no", true, true, false},    {"none", true, true, false},
        {"nomap", true, true, false},     {"text", true, true, true},   {"num", true, true, true},
        {"yes", true, true, true},        {"list", true, true, true},   {"map", true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(given_member(kRecord, c.key, Unset::absent) != nullptr, c.absent);
        EXPECT_EQ(given_member(kRecord, c.key, Unset::absent_or_null) != nullptr, c.absent_or_null);
        EXPECT_EQ(given_member(kRecord, c.key, Unset::falsy) != nullptr, c.falsy);
    }
    // Anything that is no object has no members.
    for (const Json& other : {Json(), Json("text"), Json::array({"text"}), Json(3)}) {
        EXPECT_EQ(find_member(other, "text"), nullptr);
        EXPECT_EQ(member_text(other, "text", {}, "fb"), "fb");
    }
    EXPECT_EQ(find_member(kRecord, "num"), &kRecord["num"]);
}

TEST(JsonFields, MemberTextReadsNonTextAsItsRuleSays) {
    struct Case {
        const char* key;
        TextRule rule;
        const char* fallback;
        const char* want;  // nullptr: std::invalid_argument
        const char* error = "";
    };
    const std::vector<Case> cases = {
        {"text", {}, "fb", "hi"},
        {"empty", {}, "fb", ""},
        {"missing", {}, "fb", "fb"},
        {"null", {}, "fb", "fb"},
        {"null", {Unset::absent}, "fb", "null"},
        {"empty", {Unset::falsy}, "fb", "fb"},
        {"zero", {Unset::falsy}, "fb", "fb"},
        {"zero", {}, "fb", "0"},
        {"num", {}, "", "5"},
        {"real", {}, "", "1.5"},
        {"yes", {}, "", "true"},
        {"list", {}, "", "[1, \"a\"]"},
        {"map", {}, "", "{\"a\": 1}"},
        {"num", {Unset::absent_or_null, NonText::empty}, "fb", ""},
        {"map", {Unset::falsy, NonText::empty}, "fb", ""},
        {"text", {Unset::falsy, NonText::error}, "", "hi"},
        {"none", {Unset::falsy, NonText::error}, "fb", "fb"},
        {"num", {Unset::falsy, NonText::error}, "", nullptr, "num must be a string, got 5"},
        {"list", {Unset::falsy, NonText::error}, "", nullptr, "list must be a string, got [1,\"a\"]"},
        {"null", {Unset::absent, NonText::error, not_text}, "", nullptr, "input null is not text"},
        {"missing", {Unset::absent, NonText::error, not_text}, "down", "down"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " -> " + (c.want ? c.want : c.error));
        if (c.want) {
            EXPECT_EQ(member_text(kRecord, c.key, c.rule, c.fallback), c.want);
            continue;
        }
        try {
            member_text(kRecord, c.key, c.rule, c.fallback);
            ADD_FAILURE() << "no error";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
    }
}

TEST(JsonFields, WholeNumberReadsNumbersFlagsAndDecimalText) {
    constexpr long long kMax = std::numeric_limits<long long>::max();
    constexpr long long kMin = std::numeric_limits<long long>::min();
    struct Case {
        Json value;
        std::optional<long long> unicode, ascii;  // under Blanks::unicode / Blanks::space_tab_newline
    };
    const std::vector<Case> cases = {
        {Json(42), 42, 42},
        {Json(-7), -7, -7},
        {Json(static_cast<unsigned long long>(kMax)), kMax, kMax},
        {Json(static_cast<unsigned long long>(kMax) + 1), std::nullopt, std::nullopt},
        {Json(true), 1, 1},
        {Json(false), 0, 0},
        {Json(2.9), 2, 2},
        {Json(-2.9), -2, -2},
        {Json(9.2e18), 9200000000000000000LL, 9200000000000000000LL},
        {Json(9.3e18), std::nullopt, std::nullopt},
        {Json(std::numeric_limits<double>::infinity()), std::nullopt, std::nullopt},
        {Json(std::numeric_limits<double>::quiet_NaN()), std::nullopt, std::nullopt},
        {Json("12"), 12, 12},
        {Json("+12"), 12, 12},
        {Json("-12"), -12, -12},
        {Json(" \t12\n"), 12, 12},
        {Json("\r12"), 12, std::nullopt},
        {Json(std::string("\xC2\xA0") + "12\xE3\x80\x80"), 12, std::nullopt},  // no-break and ideographic space
        {Json("9223372036854775807"), kMax, kMax},
        {Json("-9223372036854775808"), kMin, kMin},
        {Json("9223372036854775808"), std::nullopt, std::nullopt},
        {Json("1 2"), std::nullopt, std::nullopt},
        {Json("1.5"), std::nullopt, std::nullopt},
        {Json("+-1"), std::nullopt, std::nullopt},
        {Json("-"), std::nullopt, std::nullopt},
        {Json(""), std::nullopt, std::nullopt},
        {Json("  "), std::nullopt, std::nullopt},
        {Json("\xD9\xA3"), std::nullopt, std::nullopt},  // ARABIC-INDIC DIGIT THREE
        {Json(), std::nullopt, std::nullopt},
        {Json::array({1}), std::nullopt, std::nullopt},
        {Json::object(), std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.dump());
        EXPECT_EQ(whole_number(c.value), c.unicode);
        EXPECT_EQ(whole_number(c.value, Blanks::space_tab_newline), c.ascii);
    }
}
