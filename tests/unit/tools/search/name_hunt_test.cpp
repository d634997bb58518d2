// name_hunt: the walk, the ignore rule, the two match lists and the caps.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/tools/search/name_hunt.h"
#include "search_support.h"

using zephra::tools::Json;
using zephra::tools::NameHuntTool;
using zephra::test::run_tool;
using zephra::test::TempDir;
using zephra::test::write_file;
namespace fs = std::filesystem;

TEST(NameHunt, ArgumentAndDirectoryAnswers) {
    TempDir dir("names");
    write_file(dir / "f.txt", "x");
    NameHuntTool tool;
    const std::string d = dir.path().string();
    struct Case {
        Json args;
        std::string answer;
    };
    const Case cases[] = {
        {Json::object(), "Error: searchString is required"},
        {{{"searchString", nullptr}, {"file_path", "/no/such"}}, "Error: searchString is required"},
        {{{"searchString", ""}}, "Error: searchString is required"},
        {{{"searchString", "x"}, {"file_path", "/no/such"}}, "Error: directory does not exist: /no/such"},
        {{{"searchString", "x"}, {"file_path", d + "/f.txt"}}, "Error: directory does not exist: " + d + "/f.txt"},
        {{{"searchString", "Nothing"}, {"file_path", d}}, "No files found matching 'Nothing'"},
    };
    for (const auto& c : cases) EXPECT_EQ(run_tool(tool, c.args), c.answer) << c.args.dump();
}

TEST(NameHunt, NameMatchesBeforePathMatches) {
    TempDir dir("names");
    for (const char* p : {"src/utils.txt", "lib/helpers/util_test.txt", "utils/readme.md", "docs/index.md"})
        write_file(dir / p, "x");
    NameHuntTool tool;
    const std::string d = dir.path().string();
    EXPECT_EQ(run_tool(tool, {{"searchString", "UTIL"}, {"file_path", d}}),
              "Found 2 name match(es) and 1 path match(es)\nlib/helpers/util_test.txt\nsrc/utils.txt\nutils/readme.md");
    EXPECT_EQ(run_tool(tool, {{"searchString", "src/ut"}, {"file_path", d}}),
              "Found 0 name match(es) and 1 path match(es)\nsrc/utils.txt");

    // Without a path the working directory is searched; a relative one is
    // taken from it.
    zephra::test::ChangeDir in(dir.path());
    EXPECT_EQ(run_tool(tool, {{"searchString", "readme"}}),
              "Found 1 name match(es) and 0 path match(es)\nutils/readme.md");
    EXPECT_EQ(run_tool(tool, {{"searchString", "readme"}, {"file_path", "utils"}}),
              "Found 1 name match(es) and 0 path match(es)\nreadme.md");
}

TEST(NameHunt, IgnoredAndHiddenEntriesAreDropped) {
    TempDir dir("names");
    for (const char* p : {".env", ".github/workflow.yml", "node_modules/x/utils.js", "build", "app/build.gradle",
                          "src/.cache/build.txt", "src/dist/build.js", "Build/keep_build.txt"})
        write_file(dir / p, "x");
    fs::create_symlink(dir / "app", dir / "linked_app");                  // a link to a folder: not entered
    fs::create_symlink(dir / "app" / "build.gradle", dir / "build.link");  // a link to a file: a file
    NameHuntTool tool;
    EXPECT_EQ(run_tool(tool, {{"searchString", "build"}, {"file_path", dir.path().string()}}),
              "Found 3 name match(es) and 0 path match(es)\nbuild.link\nBuild/keep_build.txt\napp/build.gradle");

    EXPECT_TRUE(zephra::tools::is_ignored_path("a/vendor/b.txt"));
    EXPECT_TRUE(zephra::tools::is_ignored_path("out"));
    EXPECT_TRUE(zephra::tools::is_ignored_path("a/.x"));
    EXPECT_FALSE(zephra::tools::is_ignored_path("a/Vendor/b.txt"));
    EXPECT_FALSE(zephra::tools::is_ignored_path("a/builds/b.txt"));
}

TEST(NameHunt, WalkAndMatchCaps) {
    TempDir dir("names");
    // 2000 files in "a" are walked first; the match in "b" is never reached.
    for (int i = 0; i < 2000; ++i) write_file(dir / "a" / ("f" + std::to_string(10000 + i) + ".txt"), "");
    write_file(dir / "b" / "target.txt", "");
    NameHuntTool tool;
    const std::string d = dir.path().string();
    EXPECT_EQ(run_tool(tool, {{"searchString", "target"}, {"file_path", d}}), "No files found matching 'target'");

    // 2000 candidates, every one a match: exactly 200 listed, no note.
    const std::string out = run_tool(tool, {{"searchString", "F1"}, {"file_path", d}});
    EXPECT_EQ(out.rfind("Found 200 name match(es) and 0 path match(es)\na/f10000.txt\n", 0), 0u);
    EXPECT_TRUE(out.ends_with("\na/f10199.txt")) << out.substr(out.size() - 50);
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 200);
}

TEST(NameHunt, NonUtf8NamesAreShownWithReplacement) {
    TempDir dir("names");
    write_file(dir / std::string("caf\xE9_menu.txt"), "");
    NameHuntTool tool;
    EXPECT_EQ(run_tool(tool, {{"searchString", "menu"}, {"file_path", dir.path().string()}}),
              "Found 1 name match(es) and 0 path match(es)\ncaf\xEF\xBF\xBD_menu.txt");
}
