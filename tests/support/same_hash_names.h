#pragma once

// Names that all share one value of libstdc++'s `std::hash` for strings on a
// 64-bit build (the library's murmur-style hash of bytes with the seed
// 0xc70f6907, no key): what a sender who knows the program's library can
// compute in advance to flood a hash table keyed by the names it sends.
//
// Each name is 16 bytes: eight chosen ("n" and its number in seven base-36
// digits)
// and eight computed. The hash mixes each 8-byte word with a bijection and
// folds it into its state with a xor and a multiplication by an odd number,
// so for any first word there is exactly one second word that brings the
// state to a fixed value; the final mixing then gives every name the same
// hash. The computed bytes are arbitrary (control bytes and bytes above
// 0x7F included); `ascii` keeps only names whose every byte is below 0x80
// and not 0, which a JSON text can carry as written or escaped.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zephra::test {

inline std::vector<std::string> same_hash_names(std::size_t count, bool ascii = false) {
    constexpr std::uint64_t mul = (std::uint64_t{0xc6a4a793} << 32) + 0x5bd1e995;
    constexpr std::uint64_t seed = 0xc70f6907;
    constexpr std::uint64_t target = 0x5a6b7c8d9eafb0c1;  // the state after the second word
    // The inverse of `mul` modulo 2^64 (Newton's iteration doubles the
    // correct low bits each step; an odd number is its own inverse mod 8).
    std::uint64_t inv = mul;
    for (int i = 0; i < 5; ++i) inv *= 2 - mul * inv;
    const auto shift_mix = [](std::uint64_t v) { return v ^ (v >> 47); };  // its own inverse
    const auto mix = [&](std::uint64_t w) { return shift_mix(w * mul) * mul; };
    const auto unmix = [&](std::uint64_t v) { return shift_mix(v * inv) * inv; };
    const auto word = [](const char* p) {
        std::uint64_t v = 0;
        for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(static_cast<unsigned char>(p[i])) << (8 * i);
        return v;
    };
    const std::uint64_t start = seed ^ (16 * mul);
    std::vector<std::string> names;
    names.reserve(count);
    for (std::uint64_t n = 0; names.size() < count; ++n) {
        char first[8] = {'n'};
        for (std::uint64_t i = 7, v = n; i >= 1; --i, v /= 36) first[i] = "0123456789abcdefghijklmnopqrstuvwxyz"[v % 36];
        const std::uint64_t second = unmix(((start ^ mix(word(first))) * mul) ^ (target * inv));
        bool fits = true;
        std::string name(first, 8);
        for (int i = 0; i < 8; ++i) {
            const auto byte = static_cast<unsigned char>(second >> (8 * i));
            if (ascii && (byte == 0 || byte >= 0x80)) fits = false;
            name += static_cast<char>(byte);
        }
        if (fits) names.push_back(std::move(name));
    }
    return names;
}

}  // namespace zephra::test
