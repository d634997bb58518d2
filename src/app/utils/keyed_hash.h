#pragma once

// A hash of text keyed per process, for hash tables whose keys come from
// outside the program (member names of a request body, lines of a model's
// reply, names in a file).
//
// The standard library's `std::hash<std::string_view>` has no key: anyone can
// compute in advance a set of names that share one hash value, and a table
// holding them degrades to a list (n names cost n²/2 comparisons). Here the
// text is hashed with SipHash-1-3 under a 128-bit key drawn once per process
// from the system's random source, so which names collide cannot be known
// outside the process.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zephra::utils {

// SipHash with `c` compression and `d` finalisation rounds of `bytes` under
// the key (k0, k1), the two halves of the 16 key bytes read little-endian.
// SipHash-1-3 is `siphash<1, 3>`, SipHash-2-4 `siphash<2, 4>`.
template <int c, int d>
std::uint64_t siphash(std::uint64_t k0, std::uint64_t k1, std::string_view bytes) noexcept;

extern template std::uint64_t siphash<1, 3>(std::uint64_t, std::uint64_t, std::string_view) noexcept;
extern template std::uint64_t siphash<2, 4>(std::uint64_t, std::uint64_t, std::string_view) noexcept;

// SipHash-1-3 of `bytes` under the process's key.
std::uint64_t keyed_hash(std::string_view bytes) noexcept;

// The hash functor of unordered containers keyed by outside text; it hashes
// `std::string`, `std::string_view` and string literals alike, so a table
// declared with `std::equal_to<>` looks a view up without copying it.
struct KeyedStringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return static_cast<std::size_t>(keyed_hash(s)); }
    std::size_t operator()(const std::string& s) const noexcept { return (*this)(std::string_view(s)); }
    std::size_t operator()(const char* s) const noexcept { return (*this)(std::string_view(s)); }
};

}  // namespace zephra::utils
