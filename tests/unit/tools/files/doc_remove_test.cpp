#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <unistd.h>

#include "app/tools/files/doc_remove.h"
#include "support/temp_home.h"

using zephra::tools::DocRemoveTool;
using zephra::tools::Json;
namespace fs = std::filesystem;

namespace {
std::string remove_call(const Json& args) {
    DocRemoveTool tool;
    return tool.execute(args).get<std::string>();
}
}  // namespace

TEST(DocRemove, ChecksAndRemoval) {
    zephra::test::TempDir dir("doc_remove");
    const std::string d = dir.path().string();
    zephra::test::write_file(dir / "a.txt", "x");
    zephra::test::write_file(dir / "target.txt", "t");
    fs::create_directory(dir / "sub");
    fs::create_symlink(dir / "target.txt", dir / "link");
    fs::create_symlink(dir / "gone.txt", dir / "dangling");

    EXPECT_EQ(remove_call(Json::object()), "Error: path is required");
    EXPECT_EQ(remove_call({{"path", ""}}), "Error: path is required");
    EXPECT_EQ(remove_call({{"path", "notes.txt"}}), "Error: path must be absolute, got: notes.txt");
    EXPECT_EQ(remove_call({{"path", d + "/nope"}}), "Error: file does not exist: " + d + "/nope");

    EXPECT_EQ(remove_call({{"path", d + "/sub"}}), "Error deleting file: Is a directory: '" + d + "/sub'");
    EXPECT_TRUE(fs::is_directory(dir / "sub"));

    EXPECT_EQ(remove_call({{"path", d + "/link"}}), "Successfully deleted: " + d + "/link");
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "link")));
    EXPECT_TRUE(fs::exists(dir / "target.txt"));

    EXPECT_EQ(remove_call({{"path", d + "/dangling"}}), "Error: file does not exist: " + d + "/dangling");
    EXPECT_TRUE(fs::is_symlink(dir / "dangling"));

    EXPECT_EQ(remove_call({{"path", d + "/sub/../a.txt"}}), "Successfully deleted: " + d + "/sub/../a.txt");
    EXPECT_FALSE(fs::exists(dir / "a.txt"));
}
