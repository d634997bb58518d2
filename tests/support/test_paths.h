#pragma once

// The checkout and the build folder the tests were configured for. Only
// test_paths.cpp has them on its compile line, so every other test file
// compiles the same in any checkout and the compile cache serves it there.

#include <string>

namespace zephra::test {

const std::string& source_dir();
const std::string& binary_dir();

}  // namespace zephra::test
