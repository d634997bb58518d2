#include "app/utils/keyed_hash.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "support/same_hash_names.h"

namespace utils = zephra::utils;

namespace {

// The first n bytes 00 01 02 ...
std::string counting_bytes(std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += static_cast<char>(i);
    return s;
}

}  // namespace

// The published test vectors (key 00 01 .. 0f, message 00 01 .. n-1) of
// SipHash-2-4, and those of SipHash-1-3 as OpenSSL's SIPHASH computes them,
// across every length of the final word.
TEST(KeyedHash, SipHashMatchesItsReferenceValues) {
    const std::uint64_t k0 = 0x0706050403020100ull, k1 = 0x0f0e0d0c0b0a0908ull;
    const struct {
        std::size_t length;
        std::uint64_t sip13, sip24;
    } cases[] = {
        {0, 0xabac0158050fc4dcull, 0x726fdb47dd0e0e31ull},  {1, 0xc9f49bf37d57ca93ull, 0x74f839c593dc67fdull},
        {7, 0xd3927d989bb11140ull, 0xab0200f58b01d137ull},  {8, 0x369095118d299a8eull, 0x93f5f5799a932462ull},
        {9, 0x25a48eb36c063de4ull, 0x9e0082df0ba9e4b0ull},  {15, 0xd320d86d2a519956ull, 0xa129ca6149be45e5ull},
        {16, 0xcc4fdd1a7d908b66ull, 0x3f2acc7f57c29bdbull}, {63, 0x9d199062b7bbb3a8ull, 0x958a324ceb064572ull},
    };
    for (const auto& c : cases) {
        const std::string m = counting_bytes(c.length);
        EXPECT_EQ((utils::siphash<1, 3>(k0, k1, m)), c.sip13) << c.length;
        EXPECT_EQ((utils::siphash<2, 4>(k0, k1, m)), c.sip24) << c.length;
    }
}

// Names built to share one value of the library's unkeyed hash fill one
// bucket of a table that uses it; under the process's key they spread like
// any names, and a table keyed by them finds a view without a copy.
TEST(KeyedHash, NamesThatShareTheLibrarysHashSpread) {
    const auto names = zephra::test::same_hash_names(40000);
    std::unordered_set<std::size_t> library, keyed;
    for (const std::string& n : names) {
        library.insert(std::hash<std::string_view>{}(n));
        keyed.insert(utils::KeyedStringHash{}(n) & 0xffff);
    }
    if (library.size() != 1) GTEST_SKIP() << "this standard library hashes strings otherwise";
    // 40,000 random values in 65,536 buckets fill about 29,000 of them.
    EXPECT_GT(keyed.size(), 27000u);

    std::unordered_map<std::string, int, utils::KeyedStringHash, std::equal_to<>> table;
    for (std::size_t i = 0; i < names.size(); ++i) table.emplace(names[i], static_cast<int>(i));
    std::size_t fullest = 0;
    for (std::size_t b = 0; b < table.bucket_count(); ++b) fullest = std::max(fullest, table.bucket_size(b));
    EXPECT_LE(fullest, 12u);
    const auto it = table.find(std::string_view(names[777]));
    ASSERT_NE(it, table.end());
    EXPECT_EQ(it->second, 777);
    EXPECT_EQ(utils::KeyedStringHash{}(names[5]), utils::KeyedStringHash{}(std::string_view(names[5])));
}
