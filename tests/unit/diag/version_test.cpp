#include <gtest/gtest.h>

#include <regex>

#include "app/diag/version.h"

TEST(AppVersion, IsThreeWholeNumbers) {
    EXPECT_TRUE(std::regex_match(zephra::app_version(), std::regex(R"(\d+\.\d+\.\d+)")));
}
