#include "app/utils/json_object_builder.h"

#include <gtest/gtest.h>

#include <string>

using zephra::Json;
namespace utils = zephra::utils;

// Repeated keys keep their first place and take the last value, below and
// above the size at which keys are indexed; take() empties the builder.
TEST(JsonObjectBuilder, RepeatedKeysKeepTheirPlaceAndTakeTheLastValue) {
    for (const int count : {3, 15, 16, 17, 1000}) {
        SCOPED_TRACE(count);
        utils::JsonObjectBuilder b;
        Json want = Json::object();
        for (int round = 0; round < 2; ++round) {
            for (int i = count - 1; i >= 0; --i) {
                if (round == 1 && i % 3 != 0) continue;
                const std::string key = "k" + std::to_string(i);
                const Json value = Json::array({i, round});
                b.set(key, value);
                want[key] = value;
            }
        }
        EXPECT_EQ(b.size(), static_cast<std::size_t>(count));
        const Json got = b.take();
        EXPECT_EQ(got.dump(), want.dump());
        EXPECT_EQ(b.size(), 0u);
        EXPECT_EQ(b.take(), Json::object());
    }
}
