// A folder ripgrep cannot read: it searches the rest, prints what it found
// and exits with status 2. The tools keep those results and add a warning.
// Run as an unprivileged user (see support/unprivileged.h).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/tools/search/content_hunt.h"
#include "app/tools/search/grep.h"
#include "search_support.h"
#include "support/unprivileged.h"

namespace fs = std::filesystem;
using zephra::test::run_tool;

TEST(CodeSearchPartialErrorChild, ActAsUnprivilegedUser) {
    auto arg = zephra::test::unprivileged_arg();
    if (!arg) GTEST_SKIP() << "runs only inside CodeSearchPartialError";
    const std::string d = *arg;
    ::setenv("HOME", (d + "/home").c_str(), 1);
    ::setenv("ZEPHRA_RG_BASE_URL", "", 1);  // no download: Debian's ripgrep
    const std::string warning = "\n\nWarning: ripgrep reported errors, results may be incomplete: " + d +
                                "/tree/locked: Permission denied (os error 13)";

    zephra::tools::GrepTool grep;
    EXPECT_EQ(run_tool(grep, {{"pattern", "needle"}, {"path", d + "/tree"}}),
              "Found 1 file\n" + d + "/tree/open/a.txt" + warning);

    zephra::tools::ContentHuntTool hunt;
    const std::string bar = "\u2502";
    EXPECT_EQ(run_tool(hunt, {{"regex", "needle"}, {"search_path", d + "/tree"}}),
              "Found 1 result.\n\n" + d + "/tree/open/a.txt\n" + bar + "---- Line 1\n" + bar + "needle\n" + bar +
                  "----" + warning);
    // Nothing found at all: the error is the answer.
    EXPECT_EQ(run_tool(hunt, {{"regex", "absent"}, {"search_path", d + "/tree"}}),
              "No results found\nError: " + d + "/tree/locked: Permission denied (os error 13)");
    EXPECT_EQ(run_tool(grep, {{"pattern", "absent"}, {"path", d + "/tree"}}),
              "Error running ripgrep: " + d + "/tree/locked: Permission denied (os error 13)");
}

TEST(CodeSearchPartialError, UnreadableFolderKeepsTheOtherMatches) {
    zephra::test::TempDir dir("partial");
    const std::string d = dir.path().string();
    zephra::test::write_file(dir / "tree" / "open" / "a.txt", "needle\n");
    zephra::test::write_file(dir / "tree" / "locked" / "b.txt", "needle\n");
    fs::create_directories(dir / "home");
    zephra::test::open_for_everyone(d);
    fs::permissions(dir.path(), fs::perms(0755));
    fs::permissions(dir / "home", fs::perms(0777));
    fs::permissions(dir / "tree", fs::perms(0755));
    fs::permissions(dir / "tree" / "open", fs::perms(0755));
    fs::permissions(dir / "tree" / "open" / "a.txt", fs::perms(0644));
    fs::permissions(dir / "tree" / "locked", fs::perms(0));

    auto run = zephra::test::run_unprivileged("CodeSearchPartialErrorChild.*", d);
    if (!run.ran) GTEST_SKIP() << "cannot drop privileges: " << run.output;
    EXPECT_EQ(run.exit_code, 0) << run.output;
    EXPECT_NE(run.output.find("[  PASSED  ] 1 test"), std::string::npos) << run.output;
}
