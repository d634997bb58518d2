#pragma once

// Developer mode in tests: a known access code stands in for the build's.

namespace zephra::test {

// The access code the tests install in place of the build setting.
inline constexpr const char kDeveloperSecret[] = "aaaaaaaaaaaaa-bbbbbbbbbbbb-cccccccccccc-dddddddddddd";

// Makes kDeveloperSecret the access code and forgets the cached
// developer-mode answer (call it in SetUp).
void use_test_developer_secret();

// Writes kDeveloperSecret as "developer_code" into settings.json. The cached
// answer is left alone: a process that has already asked keeps its answer
// until reset_developer_mode_cache_for_tests().
void write_developer_code();

}  // namespace zephra::test
