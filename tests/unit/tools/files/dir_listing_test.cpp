#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/tools/files/dir_listing.h"
#include "support/temp_home.h"

using zephra::tools::DirListingTool;
using zephra::tools::Json;
namespace fs = std::filesystem;

namespace {
std::string call(const Json& args) {
    DirListingTool tool;
    return tool.execute(args).get<std::string>();
}
void touch(const fs::path& p) { zephra::test::write_file(p, ""); }
}  // namespace

TEST(DirListing, Arguments) {
    zephra::test::TempDir dir("dl");
    touch(dir / "f.txt");
    for (const Json& v : {Json(), Json(""), Json(false)})
        EXPECT_EQ(call({{"absoluteDirPath", v}, {"recursiveRaw", true}}), "Error: absoluteDirPath is required");
    EXPECT_EQ(call({{"absoluteDirPath", (dir / "f.txt").string()}}),
              "Error: directory does not exist: " + (dir / "f.txt").string());
    EXPECT_EQ(call({{"absoluteDirPath", (dir / "nope").string()}}),
              "Error: directory does not exist: " + (dir / "nope").string());
}

TEST(DirListing, TopLevelIsUnfilteredFilesFirstCaseInsensitive) {
    zephra::test::TempDir dir("dl");
    touch(dir / "b.txt");
    touch(dir / "A.txt");
    touch(dir / ".env");
    fs::create_directory(dir / "node_modules");
    fs::create_directory(dir / "src");
    touch(dir / "src" / "inner.txt");
    touch(dir / "Makefile");
    touch(dir / "makefile");
    for (const Json& off : {Json(), Json(false), Json(0), Json("")})
        EXPECT_EQ(call({{"absoluteDirPath", dir.path().string()}, {"recursiveRaw", off}}),
                  ".env\nA.txt\nb.txt\nMakefile\nmakefile\nnode_modules/\nsrc/");
}

TEST(DirListing, RecursiveSkipsHiddenAndDependencyFolders) {
    zephra::test::TempDir dir("dl");
    fs::create_directories(dir / ".git" / "objects");
    touch(dir / "node_modules" / "x.js");
    touch(dir / ".gitignore");
    touch(dir / "src" / "notes.txt");
    EXPECT_EQ(call({{"absoluteDirPath", dir.path().string()}, {"recursiveRaw", "false"}}), ".gitignore\nsrc/\nsrc/notes.txt");

    zephra::test::TempDir dir2("dl");
    touch(dir2 / "b.txt");
    touch(dir2 / "a" / "z.txt");
    fs::create_directory(dir2 / "c");
    fs::create_directory_symlink(dir2 / "a", dir2 / "link_to_a");
    EXPECT_EQ(call({{"absoluteDirPath", dir2.path().string()}, {"recursiveRaw", true}}),
              "b.txt\na/\na/z.txt\nc/\nlink_to_a/\nlink_to_a/z.txt");
}

TEST(DirListing, EmptyAndLimits) {
    zephra::test::TempDir dir("dl");
    EXPECT_EQ(call({{"absoluteDirPath", dir.path().string()}}), "No files found.");
    for (int i = 0; i < 500; ++i) touch(dir / ("f" + std::to_string(1000 + i)));
    std::string out = call({{"absoluteDirPath", dir.path().string()}});
    EXPECT_TRUE(out.ends_with("f1499\n\n(File list truncated. Use dir_listing on specific subdirectories if you need to explore further.)"));
    for (int i = 0; i < 200; ++i) touch(dir / ("G" + std::to_string(1000 + i)));
    out = call({{"absoluteDirPath", dir.path().string()}});
    // Upper-case names come first in code-point order, so all 200 G files are kept.
    EXPECT_NE(out.find("\nG1199\n"), std::string::npos);
    EXPECT_NE(out.find("\nf1299\n"), std::string::npos);
    EXPECT_EQ(out.find("f1300"), std::string::npos);

    // A link cycle ends at the entry limit.
    zephra::test::TempDir cyc("dl");
    for (int i = 0; i < 20; ++i) touch(cyc / ("f" + std::to_string(i)));
    fs::create_directory_symlink(cyc.path(), cyc / "loop");
    out = call({{"absoluteDirPath", cyc.path().string()}, {"recursiveRaw", true}});
    EXPECT_TRUE(out.ends_with("(File list truncated. Use dir_listing on specific subdirectories if you need to explore further.)"));
}

TEST(DirListing, FormattingOfTimeOuts) {
    std::vector<std::string> none;
    EXPECT_EQ(DirListingTool::format_files_list(none, false, true),
              "No files found because globbing timed out. Use dir_listing on specific subdirectories and try again.");
    std::vector<std::string> some = {"b/", "a.txt", "b/c"};
    EXPECT_EQ(DirListingTool::format_files_list(some, false, true),
              "a.txt\nb/\nb/c\n\n(Recursive globbing timed out. Only partial results are shown.)");
    zephra::test::TempDir dir("dl");
    touch(dir / "a" / "x");
    auto listing = DirListingTool::list_recursive(dir.path().string(), 500, -1.0);
    EXPECT_TRUE(listing.timed_out);
    EXPECT_TRUE(listing.entries.empty());
}
