#pragma once

// Runs cases of this test binary again in a child process whose Qt starts
// differently: another platform, another scale factor. The child is the
// same binary limited by a GoogleTest filter, with this process's
// environment changed as asked; it gets a HOME of its own like every test
// process.
//
//   auto run = test::run_self("DialogText.*", {{"QT_SCALE_FACTOR", "2"}});
//   EXPECT_EQ(run.exit_code, 0) << run.output;

#include <chrono>
#include <map>
#include <optional>
#include <string>

namespace zephra::test {

struct SelfRun {
    int exit_code = -1;   // the child's exit status (-1 when it did not exit normally)
    std::string output;   // its standard output and error
};

// `env` sets a variable to its value, or removes it when the value is empty
// (nullopt).
SelfRun run_self(const std::string& gtest_filter, const std::map<std::string, std::optional<std::string>>& env,
                 std::chrono::seconds timeout = std::chrono::seconds(120));

}  // namespace zephra::test
