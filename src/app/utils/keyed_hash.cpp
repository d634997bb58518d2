#include "app/utils/keyed_hash.h"

#include <openssl/rand.h>

#include <bit>
#include <chrono>
#include <random>

namespace zephra::utils {

namespace {

// Eight bytes read little-endian, whatever the machine's byte order.
std::uint64_t load_le(const unsigned char* p, std::size_t n) noexcept {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
    return v;
}

struct State {
    std::uint64_t v0, v1, v2, v3;

    void round() noexcept {
        v0 += v1;
        v1 = std::rotl(v1, 13);
        v1 ^= v0;
        v0 = std::rotl(v0, 32);
        v2 += v3;
        v3 = std::rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = std::rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = std::rotl(v1, 17);
        v1 ^= v2;
        v2 = std::rotl(v2, 32);
    }

    template <int rounds>
    void compress(std::uint64_t m) noexcept {
        v3 ^= m;
        for (int i = 0; i < rounds; ++i) round();
        v0 ^= m;
    }
};

struct ProcessKey {
    std::uint64_t k0 = 0, k1 = 0;
};

// Drawn at the first use from the system's random source, or from the
// library's random device should that fail; with neither, from the clock and
// the addresses the process was loaded at, which still differ from run to run.
ProcessKey draw_key() noexcept {
    unsigned char bytes[16];
    ProcessKey key;
    if (RAND_bytes(bytes, sizeof bytes) == 1) {
        key.k0 = load_le(bytes, 8);
        key.k1 = load_le(bytes + 8, 8);
        return key;
    }
    try {
        std::random_device rd;
        key.k0 = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
        key.k1 = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
        return key;
    } catch (...) {
    }
    const auto now = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    key.k0 = siphash<1, 3>(now, reinterpret_cast<std::uintptr_t>(&key), "k0");
    key.k1 = siphash<1, 3>(now, reinterpret_cast<std::uintptr_t>(&draw_key), "k1");
    return key;
}

const ProcessKey& process_key() noexcept {
    static const ProcessKey key = draw_key();
    return key;
}

}  // namespace

template <int c, int d>
std::uint64_t siphash(std::uint64_t k0, std::uint64_t k1, std::string_view bytes) noexcept {
    State s{k0 ^ 0x736f6d6570736575ull, k1 ^ 0x646f72616e646f6dull, k0 ^ 0x6c7967656e657261ull,
            k1 ^ 0x7465646279746573ull};
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    const std::size_t whole = n & ~std::size_t{7};
    for (std::size_t i = 0; i < whole; i += 8) s.compress<c>(load_le(p + i, 8));
    // The last word: the bytes left over and, in its top byte, the length.
    s.compress<c>(load_le(p + whole, n - whole) | (static_cast<std::uint64_t>(n) << 56));
    s.v2 ^= 0xff;
    for (int i = 0; i < d; ++i) s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

template std::uint64_t siphash<1, 3>(std::uint64_t, std::uint64_t, std::string_view) noexcept;
template std::uint64_t siphash<2, 4>(std::uint64_t, std::uint64_t, std::string_view) noexcept;

std::uint64_t keyed_hash(std::string_view bytes) noexcept {
    const ProcessKey& key = process_key();
    return siphash<1, 3>(key.k0, key.k1, bytes);
}

}  // namespace zephra::utils
