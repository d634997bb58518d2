#pragma once

// ASCII-only text operations, for protocol text (header names, schemes,
// charsets, hex digits), never for user text.

#include <string>
#include <string_view>

namespace zephra::utils {

// ASCII letters in lower case; every other byte as it is.
std::string ascii_lower(std::string_view s);

}  // namespace zephra::utils
