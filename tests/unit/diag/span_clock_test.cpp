#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "app/data/paths.h"
#include "app/diag/span_clock.h"
#include "app/data/user_options.h"
#include "support/developer_mode.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;
using zephra::Json;
using zephra::NamedValues;
using zephra::span_clock;
using zephra::test::text_lines;
using zephra::test::read_file;
using zephra::test::write_file;
namespace fmt = zephra::span_clock_format;

namespace {

class SpanClockTest : public ::testing::Test {
protected:
    void SetUp() override {
        zephra::test::use_test_developer_secret();
        span_clock().set_monotonic_clock_for_tests([this] { return now; });
    }
    void enable_developer_mode() {
        zephra::test::write_developer_code();
        zephra::user_options::reset_developer_mode_cache_for_tests();
    }
    double now = 100.0;
};

const std::string kTime = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})";

}  // namespace

TEST_F(SpanClockTest, OutsideDeveloperModeNothingIsWritten) {
    EXPECT_EQ(span_clock().start("turn"), std::nullopt);
    span_clock().log("x", {{"a", 1}});
    int ran = 0;
    span_clock().span("upload", {}, [&] { ++ran; });
    span_clock().end({{"ok", true}});
    EXPECT_EQ(ran, 1);
    EXPECT_FALSE(span_clock().active());
    EXPECT_FALSE(fs::exists(zephra::paths::user_data_dir() / "logs"));
}

TEST_F(SpanClockTest, SessionFileLayout) {
    enable_developer_mode();
    zephra::paths::set_current_user("alice", std::string("U1"));
    const auto path = span_clock().start("turn");
    ASSERT_TRUE(path);
    EXPECT_TRUE(span_clock().active());
    EXPECT_EQ(span_clock().path(), path);
    EXPECT_EQ(fs::path(*path).parent_path(), zephra::paths::ROOT() / "datas" / "U1" / "logs");
    EXPECT_TRUE(std::regex_match(fs::path(*path).filename().string(), std::regex(R"(\d{8}_\d{6}_turn\.log)")));

    now += 0.5;
    span_clock().log("user_message_sent", {{"text_len", 5}, {"attachments", 0}});
    now += 0.000244140625;  // binary fractions keep the arithmetic exact
    span_clock().log("no_fields");
    span_clock().log("trailing", {{"v", "x  \n"}});
    span_clock().log(std::string(40, 'e'), {{"k", "v"}});
    span_clock().span("upload", {{"n", 1}}, [&] { now += 0.01171875; });
    span_clock().span("slow", {}, [&] { now += 1.5; });
    now += 1000;
    span_clock().log("late");
    now += 0.25;
    span_clock().end({{"steps", 3}, {"ok", true}});
    EXPECT_FALSE(span_clock().active());
    EXPECT_EQ(span_clock().path(), std::nullopt);

    const auto lines = text_lines(read_file(*path));
    ASSERT_EQ(lines.size(), 16u) << read_file(*path);
    EXPECT_EQ(lines[0], "=== Session: turn ===");
    EXPECT_TRUE(std::regex_match(lines[1], std::regex("=== Started: " + kTime + " ===")));
    EXPECT_EQ(lines[2], "");
    EXPECT_EQ(lines[3], "[+  0.500s]  user_message_sent             text_len=5  attachments=0");
    EXPECT_EQ(lines[4], "[+  0.500s]  no_fields");
    EXPECT_EQ(lines[5], "[+  0.500s]  trailing                      v=x");
    EXPECT_EQ(lines[6], "[+  0.500s]  " + std::string(40, 'e') + "  k=v");
    EXPECT_EQ(lines[7], "[+  0.500s]  upload_start                  n=1");
    EXPECT_EQ(lines[8], "[+  0.512s]  upload_end                    n=1  \u0394t_ms=11.719");
    EXPECT_EQ(lines[9], "[+  0.512s]  slow_start");
    EXPECT_EQ(lines[10], "[+  2.012s]  slow_end                      \u0394t_ms=1500");
    EXPECT_EQ(lines[11], "[+1002.012s]  late");
    EXPECT_EQ(lines[12], "");
    EXPECT_TRUE(std::regex_match(lines[13], std::regex("=== Ended: " + kTime + " ===")));
    EXPECT_EQ(lines[14], "=== Total elapsed: 1002.262s ===");
    EXPECT_EQ(lines[15], "=== steps=3  ok=true ===");
}

TEST_F(SpanClockTest, ValueForms) {
    struct Case {
        Json value;
        std::string text;
    };
    const Case cases[] = {
        {Json(true), "true"},
        {Json(false), "false"},
        {Json(1000.4), "1000"},
        {Json(1000.5), "1000"},
        {Json(1001.5), "1002"},
        {Json(-2500.5), "-2500"},
        {Json(999.5), "999.500"},
        {Json(0.0005), "0.001"},
        {Json(0.0), "0.000"},
        {Json(42), "42"},
        {Json(-7), "-7"},
        {Json("a \"quoted\" text"), "a \"quoted\" text"},
        {Json(std::string(250, 'x')), std::string(200, 'x') + "\u2026"},
        {Json(std::string(100, 'x') + std::string(150, 'y') /*250*/), std::string(100, 'x') + std::string(100, 'y') + "\u2026"},
        {Json(std::string(200, 'z')), std::string(200, 'z')},
        {Json("中" + std::string(200, 'z')), "中" + std::string(199, 'z') + "\u2026"},
        {Json::parse(R"([{"a": 1, "b": [true, 2.5]}, "s"])"), "[{a=1, b=[true, 2.500]}, s]"},
        {Json::array({std::string(201, 'q')}), "[" + std::string(200, 'q') + "\u2026]"},
        {Json::object(), "{}"},
        {Json(nullptr), "None"},
    };
    for (const auto& c : cases) EXPECT_EQ(fmt::fmt_value(c.value), c.text) << c.text;
    EXPECT_EQ(fmt::fmt_fields({}), "");
    EXPECT_EQ(fmt::fmt_fields({{"a", 1}, {"b", "x y"}}), "a=1  b=x y");
}

TEST_F(SpanClockTest, LabelSanitising) {
    struct Case {
        std::string label, name;
    };
    const Case cases[] = {
        {"turn", "turn"},         {"", "session"},        {"a/b.c d", "a_b_c_d"},
        {"中文-x_1", "中文-x_1"}, {"..", "__"},           {"\u00bd\u2163", "\u00bd\u2163"},
        {std::string(100, 'a'), std::string(60, 'a')},   {"\U0001F600", "_"},
    };
    for (const auto& c : cases) EXPECT_EQ(fmt::sanitize_label(c.label), c.name) << c.label;

    enable_developer_mode();
    const auto path = span_clock().start("");
    ASSERT_TRUE(path);
    EXPECT_NE(path->find("_session.log"), std::string::npos);
    span_clock().end();
    EXPECT_EQ(text_lines(read_file(*path))[0], "=== Session:  ===");
    const auto dotted = span_clock().start("a/b.c");
    ASSERT_TRUE(dotted);
    EXPECT_NE(dotted->find("_a_b_c.log"), std::string::npos);
    span_clock().end();
    EXPECT_EQ(text_lines(read_file(*dotted))[0], "=== Session: a/b.c ===");
}

TEST_F(SpanClockTest, SpanEndLineIsWrittenWhenTheBlockThrowsAndReservedNameIsRejected) {
    enable_developer_mode();
    const auto path = span_clock().start();
    ASSERT_TRUE(path);
    EXPECT_THROW(span_clock().span("step", {{"i", 1}}, [&] {
        now += 0.002;
        throw std::runtime_error("boom");
    }),
                 std::runtime_error);
    EXPECT_EQ(span_clock().span("calc", {}, [] { return 7; }), 7);
    EXPECT_THROW(span_clock().span("bad", {{"\u0394t_ms", 1}}, [] {}), std::invalid_argument);
    span_clock().end();
    const std::string text = read_file(*path);
    EXPECT_NE(text.find("step_end                      i=1  \u0394t_ms=2.000\n"), std::string::npos);
    EXPECT_NE(text.find("calc_end"), std::string::npos);
    EXPECT_NE(text.find("bad_start"), std::string::npos);
    EXPECT_EQ(text.find("bad_end"), std::string::npos);
}

TEST_F(SpanClockTest, NewStartSupersedesEvenWhenTheNewFileCannotOpen) {
    enable_developer_mode();
    zephra::paths::set_current_user("u1");
    const auto first = span_clock().start();
    ASSERT_TRUE(first);
    span_clock().span("wait", {}, [&] {
        zephra::paths::set_current_user("u2");
        write_file(zephra::paths::user_data_dir() / "logs", "a plain file");
        testing::internal::CaptureStdout();
        EXPECT_EQ(span_clock().start(), std::nullopt);
        EXPECT_EQ(testing::internal::GetCapturedStdout().rfind("[span_clock] WARN couldn't open log file: ", 0), 0u);
    });
    const auto lines = text_lines(read_file(*first));
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines.back(), "=== Note: superseded by new start() ===");
    EXPECT_EQ(read_file(*first).find("wait_end"), std::string::npos);  // nothing open at the end
    EXPECT_FALSE(span_clock().active());
}

TEST_F(SpanClockTest, SameSecondSameLabelKeepsBothFiles) {
    enable_developer_mode();
    const auto a = span_clock().start("t");
    span_clock().log("first");
    const auto b = span_clock().start("t");
    span_clock().end();
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
    EXPECT_NE(read_file(*a).find("first"), std::string::npos);
    EXPECT_EQ(read_file(*b).find("first"), std::string::npos);
}
