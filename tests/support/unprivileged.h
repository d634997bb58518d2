#pragma once

// Permission-denied cases need a user that permissions apply to, and CI runs
// as root. run_unprivileged re-runs this test binary, limited to the tests
// matching `gtest_filter`, as the user "nobody" (through setpriv) when the
// process is root, or as itself otherwise. The child tests read their inputs
// from the environment variable ZEPHRA_UNPRIVILEGED_ARG and skip when it is
// missing, so a normal run passes over them.

#include <optional>
#include <string>

namespace zephra::test {

struct UnprivilegedRun {
    bool ran = false;         // false: could not drop privileges (reason in output)
    int exit_code = -1;       // the child test binary's exit status
    std::string output;       // its standard output and error
};

UnprivilegedRun run_unprivileged(const std::string& gtest_filter, const std::string& arg);

// The argument given to the child, or nullopt in a normal run.
std::optional<std::string> unprivileged_arg();

// Lets the user "nobody" reach `path` (adds o+rx to it and its parents).
void open_for_everyone(const std::string& path);

}  // namespace zephra::test
