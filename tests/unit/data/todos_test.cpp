#include <gtest/gtest.h>

#include "app/data/paths.h"
#include "app/data/todos.h"

namespace fs = std::filesystem;
using zephra::todos::todos_path;

namespace {

// Files and folders under the data root, recursively.
int entries_under_root() {
    std::error_code ec;
    if (!fs::exists(zephra::paths::ROOT(), ec)) return 0;
    int n = 0;
    for (auto it = fs::recursive_directory_iterator(zephra::paths::ROOT(), ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        ++n;
    return n;
}

}  // namespace

TEST(TodosPath, NotSignedIn) {
    const fs::path root = zephra::paths::ROOT();
    EXPECT_EQ(todos_path("0123456789ab"), root / "todos" / "0123456789ab.json");
    EXPECT_EQ(todos_path(), root / "todos.json");
    EXPECT_EQ(todos_path(""), root / "todos.json");
    EXPECT_FALSE(fs::exists(root));  // nothing is created
}

TEST(TodosPath, FollowsSignedInAccount) {
    ASSERT_TRUE(zephra::paths::set_current_user("alice", std::string("u42")));
    const int before = entries_under_root();
    const fs::path account = zephra::paths::ROOT() / "datas" / "u42";
    EXPECT_EQ(todos_path("abc"), account / "todos" / "abc.json");
    EXPECT_EQ(todos_path(std::nullopt), account / "todos.json");
    EXPECT_EQ(todos_path(""), account / "todos.json");
    EXPECT_EQ(entries_under_root(), before);

    zephra::paths::clear_current_user();
    EXPECT_EQ(todos_path("abc"), zephra::paths::ROOT() / "todos" / "abc.json");
}

TEST(TodosPath, Overrides) {
    zephra::todos::set_todos_dir("/tmp/x");
    EXPECT_EQ(todos_path("abc"), fs::path("/tmp/x/abc.json"));
    EXPECT_EQ(todos_path(), zephra::paths::ROOT() / "todos.json");
    zephra::todos::set_legacy_todo_file("/tmp/shared.json");
    EXPECT_EQ(todos_path(), fs::path("/tmp/shared.json"));
    zephra::todos::set_todos_dir("");
    zephra::todos::set_legacy_todo_file("");
    EXPECT_EQ(todos_path("abc"), zephra::paths::ROOT() / "todos" / "abc.json");
}
