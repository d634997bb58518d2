// Permission-denied cases, run as an unprivileged user (see
// support/unprivileged.h): the parent test prepares files as the current
// user, the child test acts on them as "nobody".
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <sys/stat.h>

#include "app/tools/files/dir_listing.h"
#include "app/tools/files/doc_open.h"
#include "app/tools/files/doc_remove.h"
#include "app/tools/files/patch_doc.h"
#include "support/temp_home.h"
#include "support/unprivileged.h"

using zephra::tools::Json;
namespace fs = std::filesystem;

TEST(FileToolPermissionsChild, ActAsUnprivilegedUser) {
    auto arg = zephra::test::unprivileged_arg();
    if (!arg) GTEST_SKIP() << "runs only inside FileToolPermissions";
    const std::string d = *arg;

    zephra::tools::DocRemoveTool remove;
    const std::string kept = d + "/locked/keep.txt";
    EXPECT_EQ(remove.execute({{"path", kept}}), "Error deleting file: Permission denied: '" + kept + "'");

    zephra::tools::DocOpenTool open;
    const std::string secret = d + "/secret.txt";
    EXPECT_EQ(open.execute({{"file_path", secret}}), "Error reading file: Permission denied: '" + secret + "'");
    // A file inside a folder that cannot be searched counts as missing.
    const std::string hidden = d + "/closed/inner.txt";
    EXPECT_EQ(open.execute({{"file_path", hidden}}), "Error: file does not exist: " + hidden);

    zephra::tools::PatchDocTool patch;
    const std::string readonly = d + "/readonly.txt";
    EXPECT_EQ(patch.execute({{"file_path", readonly}, {"old_string", "old"}, {"new_string", "new"}})
                  .get<std::string>()
                  .rfind("Error writing file: ", 0),
              0u);
    EXPECT_THROW(patch.execute({{"file_path", secret}, {"old_string", "x"}, {"new_string", "y"}}),
                 std::runtime_error);

    zephra::tools::DirListingTool list;
    EXPECT_EQ(list.execute({{"absoluteDirPath", d + "/closed"}}), "No files found.");
    EXPECT_EQ(list.execute({{"absoluteDirPath", d}, {"recursiveRaw", true}}),
              "readonly.txt\nsecret.txt\nclosed/\nlocked/\nlocked/keep.txt");
}

TEST(FileToolPermissions, RefusedAccessAnswersErrorsAndChangesNothing) {
    zephra::test::TempDir dir("perm");
    const std::string d = dir.path().string();
    zephra::test::write_file(dir / "locked" / "keep.txt", "keep");
    zephra::test::write_file(dir / "secret.txt", "secret");
    zephra::test::write_file(dir / "closed" / "inner.txt", "inner");
    zephra::test::write_file(dir / "readonly.txt", "old text");
    zephra::test::open_for_everyone(d);
    fs::permissions(dir.path(), fs::perms(0755));
    fs::permissions(dir / "locked", fs::perms(0555));
    fs::permissions(dir / "locked" / "keep.txt", fs::perms(0644));
    fs::permissions(dir / "secret.txt", fs::perms(0600));
    fs::permissions(dir / "closed", fs::perms(0700));
    fs::permissions(dir / "readonly.txt", fs::perms(0644));

    auto run = zephra::test::run_unprivileged("FileToolPermissionsChild.*", d);
    if (!run.ran) GTEST_SKIP() << "cannot drop privileges: " << run.output;
    EXPECT_EQ(run.exit_code, 0) << run.output;
    EXPECT_NE(run.output.find("[  PASSED  ] 1 test"), std::string::npos) << run.output;
    EXPECT_EQ(zephra::test::read_file(dir / "locked" / "keep.txt"), "keep");
    EXPECT_EQ(zephra::test::read_file(dir / "readonly.txt"), "old text");
    fs::permissions(dir / "locked", fs::perms(0755));
}
