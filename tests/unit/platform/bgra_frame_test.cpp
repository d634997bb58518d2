// BGRA rows with a stride into packed RGB: odd widths, padded rows, and
// sizes that do not describe an image.
#include <gtest/gtest.h>

#include <stdexcept>

#include "app/platform/bgra_frame.h"

namespace zephra::platform {
namespace {

TEST(BgraFrame, OddWidthsAndPaddedStridesKeepOnlyVisiblePixels) {
    struct Case {
        int width, height;
        std::size_t stride;
    } cases[] = {{1, 1, 4}, {3, 2, 12}, {5, 3, 32}, {7, 1, 64}, {0, 4, 16}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " stride " + std::to_string(c.stride));
        std::vector<std::uint8_t> bytes(c.stride * c.height, 0xEE);  // padding is 0xEE
        for (int y = 0; y < c.height; ++y)
            for (int x = 0; x < c.width; ++x) {
                std::uint8_t* p = bytes.data() + y * c.stride + x * 4;
                p[0] = static_cast<std::uint8_t>(x);       // B
                p[1] = static_cast<std::uint8_t>(y);       // G
                p[2] = static_cast<std::uint8_t>(x + y + 100);  // R
                p[3] = 7;                                   // A
            }
        auto f = bgra_to_rgb_frame(bytes.data(), c.width, c.height, c.stride);
        ASSERT_EQ(f->rgb.size(), std::size_t(c.width) * c.height * 3);
        for (int y = 0; y < c.height; ++y)
            for (int x = 0; x < c.width; ++x) {
                EXPECT_EQ(f->pixel(x, y)[0], x + y + 100);
                EXPECT_EQ(f->pixel(x, y)[1], y);
                EXPECT_EQ(f->pixel(x, y)[2], x);
            }
    }
}

TEST(BgraFrame, SizesThatDescribeNoImageAreRefused) {
    std::vector<std::uint8_t> bytes(64);
    EXPECT_THROW(bgra_to_rgb_frame(bytes.data(), 4, 2, 12), std::invalid_argument);
    EXPECT_THROW(bgra_to_rgb_frame(bytes.data(), -1, 2, 12), std::invalid_argument);
    EXPECT_THROW(bgra_to_rgb_frame(nullptr, 2, 2, 8), std::invalid_argument);
}

}  // namespace
}  // namespace zephra::platform
