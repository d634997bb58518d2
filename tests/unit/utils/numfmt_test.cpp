#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/utils/numfmt.h"

using namespace zephra::utils;

TEST(NumFmt, ShortestFloatText) {
    struct Case {
        double in;
        const char* out;
    };
    const Case cases[] = {
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1.0, "1.0"},
        {640.0, "640.0"},
        {100000.0, "100000.0"},
        {0.1, "0.1"},
        {0.1 + 0.2, "0.30000000000000004"},
        {-2.5, "-2.5"},
        {1.0 / 3.0, "0.3333333333333333"},
        {0.0001, "0.0001"},
        {0.00012345, "0.00012345"},
        {0.00001, "1e-05"},
        {1.5e-7, "1.5e-07"},
        {1e15, "1000000000000000.0"},
        {9999999999999998.0, "9999999999999998.0"},
        {1e16, "1e+16"},
        {1.5e16, "1.5e+16"},
        {1e100, "1e+100"},
        {-1e-300, "-1e-300"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {123456.789, "123456.789"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
        {std::nan(""), "nan"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_float(c.in), c.out) << c.out;
}

TEST(NumFmt, FixedAndHalfEvenRounding) {
    struct Case {
        double in;
        int decimals;
        const char* fixed;
        double rounded;
    };
    const Case cases[] = {
        {0.5, 0, "0", 0.0},
        {1.5, 0, "2", 2.0},
        {2.5, 0, "2", 2.0},
        {-2.5, 0, "-2", -2.0},
        {1234.5, 0, "1234", 1234.0},
        {1235.5, 0, "1236", 1236.0},
        {0.125, 2, "0.12", 0.12},    // exact tie in binary: to even
        {0.375, 2, "0.38", 0.38},
        {1.0005, 3, "1.000", 1.0},   // 1.0005 is just below the tie in binary
        {1.2345, 3, "1.234", 1.234}, // likewise
        {2.675, 2, "2.67", 2.67},
        {12.3456, 3, "12.346", 12.346},
        {0.0, 3, "0.000", 0.0},
        {7.0, 3, "7.000", 7.0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_fixed(c.in, c.decimals), c.fixed) << c.fixed;
        EXPECT_EQ(round_half_even(c.in, c.decimals), c.rounded) << c.fixed;
    }
    EXPECT_EQ(round_half_even_to_int(2.5), 2);
    EXPECT_EQ(round_half_even_to_int(3.5), 4);
    EXPECT_EQ(round_half_even_to_int(-0.5), 0);
    EXPECT_EQ(round_half_even_to_int(std::nan("")), 0);
    EXPECT_TRUE(std::isinf(round_half_even(std::numeric_limits<double>::infinity(), 2)));
}
