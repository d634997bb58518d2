#include <gtest/gtest.h>

#include <string>

#include "app/tools/calc/calc_eval.h"

using zephra::tools::CalcError;
using zephra::tools::evaluate_arithmetic;

namespace {

struct Case {
    const char* expression;
    const char* answer;
};

std::string message_of(const std::string& expression) {
    try {
        const std::string v = evaluate_arithmetic(expression);
        return "no error, got " + v;
    } catch (const CalcError& e) {
        return e.what();
    }
}

}  // namespace

TEST(CalcEval, AnswersTable) {
    const Case cases[] = {
        {"2 + 3 * 4", "14"},
        {"(2 + 3) * 4", "20"},
        {"  3\t ", "3"},
        {"10 / 4", "2.5"},
        {"10 / 5", "2.0"},
        {"7 // 2", "3"},
        {"-7 // 2", "-4"},
        {"7 // -2", "-4"},
        {"7.5 // 2", "3.0"},
        {"-7.5 // 2", "-4.0"},
        {"-7 % 3", "2"},
        {"7 % -3", "-2"},
        {"-7.5 % 2", "0.5"},
        {"7.5 % -2", "-0.5"},
        {"6.0 % -3", "-0.0"},
        {"2 ** 10", "1024"},
        {"2 ** 64", "18446744073709551616"},
        {"2 ** -1", "0.5"},
        {"-2 ** 2", "-4"},
        {"(-2) ** 3", "-8"},
        {"2 ** 3 ** 2", "512"},
        {"2 ** -2 ** 2", "0.0625"},
        {"--2", "2"},
        {"+-+2", "-2"},
        {"0.1 + 0.2", "0.30000000000000004"},
        {"1 / 3", "0.3333333333333333"},
        {"1e16", "1e+16"},
        {"1e15", "1000000000000000.0"},
        {"0.0001", "0.0001"},
        {"0.00001", "1e-05"},
        {"1.5e-300 * 1e-300", "0.0"},
        {"1e308 * 10", "inf"},
        {"-1e308 * 10", "-inf"},
        {"1e308 * 10 - 1e308 * 10", "nan"},
        {"1e999", "inf"},
        {"007.5", "7.5"},
        {"000", "0"},
        {"0", "0"},
        {".5 + 1.", "1.5"},
        {"1.e1", "10.0"},
        {"2E3", "2000.0"},
        {"-0.0", "-0.0"},
        {"0 * -1.0", "-0.0"},
        {"3 * 1.5", "4.5"},
        {"99999999999999999999 + 1", "100000000000000000000"},
        {"-(2 ** 70) // 3", "-393530540239137101142"},
        {"(2 ** 70) % 7", "2"},
        {"1 ** 1000000000000", "1"},
        {"(-1) ** 1000000000001", "-1"},
        {"0 ** 0", "1"},
        {"0.0 ** 0", "1.0"},
        {"4 ** 0.5", "2.0"},
        {"10 ** -400", "0.0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expression);
        std::string got;
        try {
            got = evaluate_arithmetic(c.expression);
        } catch (const CalcError& e) {
            got = std::string("error: ") + e.what();
        }
        EXPECT_EQ(got, c.answer);
    }
}

TEST(CalcEval, IntegerDivisionIsCorrectlyRounded) {
    const Case cases[] = {
        // Beyond 2**53 a naive double conversion of the operands would
        // round twice.
        {"(2 ** 53 + 1) / 1", "9007199254740992.0"},
        {"(2 ** 53 + 3) / 1", "9007199254740996.0"},
        {"(10 ** 30 + 1) / (10 ** 30)", "1.0"},
        {"(3 ** 100) / (3 ** 99)", "3.0"},
        {"1 / (10 ** 400)", "0.0"},
        {"(2 ** 1100) / (2 ** 1100 * 3)", "0.3333333333333333"},
        {"-(10 ** 40) / 7", "-1.4285714285714284e+39"},
        // Subnormal results are rounded once.
        {"1 / 2 ** 1074", "5e-324"},
        {"3 / 2 ** 1075", "1e-323"},
        {"1 / 2 ** 1075", "0.0"},
        {"(2 ** 1075 + 1) / 2 ** 2150", "5e-324"},
        {"(2 ** 53 + 1) * 1.0", "9007199254740992.0"},
        {"(2 ** 54 + 3) * 1.0", "1.8014398509481988e+16"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expression);
        const std::string expected = c.answer;
        std::string got;
        try {
            got = evaluate_arithmetic(c.expression);
        } catch (const CalcError& e) {
            got = std::string("error: ") + e.what();
        }
        EXPECT_EQ(got, expected);
    }
}

TEST(CalcEval, FailuresNameTheirKind) {
    const Case cases[] = {
        {"", "invalid syntax"},
        {"   ", "invalid syntax"},
        {"1 / 0", "division by zero"},
        {"1 // 0", "division by zero"},
        {"1 % 0", "division by zero"},
        {"1.0 / 0", "division by zero"},
        {"1.5 % 0.0", "division by zero"},
        {"0 ** -1", "division by zero"},
        {"0.0 ** -2.5", "division by zero"},
        {"007", "invalid syntax"},
        {"pi", "unknown name 'pi'"},
        {"sqrt(2)", "unknown name 'sqrt'"},
        {"2 * π", "unknown name 'π'"},
        {"2 +", "invalid syntax"},
        {"(2 + 3", "invalid syntax"},
        {"2 + 3)", "invalid syntax"},
        {"2 *** 3", "invalid syntax"},
        {"2 $ 3", "invalid syntax"},
        {"1e", "invalid syntax"},
        {"1.2.3", "invalid syntax"},
        {"1_000", "invalid syntax"},
        {"2\n", "invalid syntax"},
        {"10 ** 400 * 1.0", "overflow"},
        {"10 ** 400 / 3", "overflow"},
        {"10.0 ** 400", "overflow"},
        {"(-8) ** (1 / 3)", "fractional power"},
        {"9 ** 9 ** 9", "result too large"},
        {"2 ** 100001", "result too large"},
        {"(2 ** 60000) * (2 ** 60000)", "result too large"},
        {"-(2 ** 99999) - 2 ** 99999 - 2 ** 99999", "result too large"},
        // A syntax error is reported even after a part that would fail.
        {"1 / 0 +", "invalid syntax"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expression);
        EXPECT_NE(message_of(c.expression).find(c.answer), std::string::npos) << message_of(c.expression);
    }
}

TEST(CalcEval, BigResultsStayExactUpToTheBound) {
    const std::string v = evaluate_arithmetic("2 ** 99999");
    EXPECT_EQ(v.size(), 30103u);
    EXPECT_EQ(v.substr(0, 6), "499501");
    EXPECT_EQ(evaluate_arithmetic("2 ** 99999 // 2 ** 99998"), "2");
}

TEST(CalcEval, DeepNestingIsRefusedNotCrashed) {
    const std::string deep = std::string(100000, '(') + "1" + std::string(100000, ')');
    EXPECT_NE(message_of(deep).find("nested too deeply"), std::string::npos);
    std::string chain = "1";
    for (int i = 0; i < 100000; ++i) chain += "+1";
    EXPECT_EQ(evaluate_arithmetic(chain), "100001");
    EXPECT_EQ(evaluate_arithmetic(std::string(100001, '-') + "3"), "-3");
    EXPECT_EQ(evaluate_arithmetic(std::string(50, '(') + "7" + std::string(50, ')')), "7");
}
