#include "app/utils/json_object_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "support/same_hash_names.h"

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

// Names that share one value of the library's unkeyed string hash are
// indexed at the cost of any names: the slots `set` looks at grow with the
// number of members, not with its square (which an unkeyed index gives:
// 800 million slots for 40,000 such names).
TEST(JsonObjectBuilder, NamesSharingTheLibrarysHashCostAsMuchAsAnyNames) {
    for (const std::size_t count : {10000u, 40000u}) {
        SCOPED_TRACE(count);
        const auto same = zephra::test::same_hash_names(count);
        for (const bool flood : {true, false}) {
            utils::JsonObjectBuilder b;
            for (std::size_t i = 0; i < count; ++i) b.set(flood ? same[i] : "k" + std::to_string(i), Json(i));
            // Linear probing at most half full looks at 2.5 slots a new key
            // on average in the worst case.
            EXPECT_LE(b.probes(), 3 * count) << (flood ? "same hash" : "ordinary names");
            const Json got = b.take();
            ASSERT_EQ(got.size(), count);
            if (flood) {
                EXPECT_EQ(got.begin().key(), same[0]);
            }
        }
    }
}

namespace {

// The index sizes whose allocation fails, once each.
std::vector<std::size_t> g_failing_sizes;

void fail_listed_sizes(std::size_t slots) {
    const auto it = std::find(g_failing_sizes.begin(), g_failing_sizes.end(), slots);
    if (it == g_failing_sizes.end()) return;
    g_failing_sizes.erase(it);
    throw std::bad_alloc();
}

}  // namespace

// An index that cannot be allocated fails that one `set`, and the builder
// goes on as if it had not been called: the first index (64 slots, at the
// seventeenth member) and larger ones alike.
TEST(JsonObjectBuilder, AFailedAllocationLeavesTheBuilderWorking) {
    g_failing_sizes = {64, 256, 1024};
    utils::JsonObjectBuilder::set_index_allocation_hook_for_tests(fail_listed_sizes);
    struct Unhook {
        ~Unhook() { utils::JsonObjectBuilder::set_index_allocation_hook_for_tests(nullptr); }
    } unhook;
    utils::JsonObjectBuilder b;
    Json want = Json::object();
    int failures = 0;
    const auto set = [&](const std::string& key, int value) {
        try {
            b.set(key, Json(value));
        } catch (const std::bad_alloc&) {
            ++failures;
            EXPECT_EQ(b.size(), want.size());
            b.set(key, Json(value));
        }
        want[key] = value;
    };
    for (int i = 0; i < 1000; ++i) {
        set("k" + std::to_string(i), i);
        if (i % 7 == 0) set("k" + std::to_string(i / 2), -i);  // a key given again keeps its place
    }
    EXPECT_EQ(failures, 3);
    EXPECT_EQ(b.take().dump(), want.dump());
}
