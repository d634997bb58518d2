#pragma once

// application/x-www-form-urlencoded, the one encoding of form bodies and
// query strings: unreserved characters as they are, a space as "+",
// everything else %XX.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zephra::net {

std::string form_encode(std::string_view text);
// "k1=v1&k2=v2", each side encoded.
std::string form_encode_pairs(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace zephra::net
