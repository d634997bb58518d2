#pragma once

#include <string>

namespace zephra::test {

// Runs tests/tools/local_crypto.py (an independent Python implementation of
// the local scrambler and the body envelope) in `mode` ("unscramble",
// "scramble", "open", "seal") with `key` on `input`; returns its output bytes.
// Fails the calling test (ADD_FAILURE) and returns "" when the script fails.
std::string run_py_crypto(const std::string& mode, const std::string& key, const std::string& input);

}  // namespace zephra::test
