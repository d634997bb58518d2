// The file tools report a failed call to the caller's flag (the chat marks
// the call's chip by it); a call that works leaves the flag alone.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "app/tools/base.h"
#include "app/tools/files/dir_listing.h"
#include "app/tools/files/doc_open.h"
#include "app/tools/files/doc_remove.h"
#include "app/tools/files/patch_doc.h"
#include "support/temp_home.h"

namespace zephra::tools {
namespace {

TEST(FileToolOutcome, FailuresAreReportedSuccessesAreNot) {
    test::TempDir dir("outcome");
    test::write_file(dir / "a.txt", "alpha\n");
    const std::string file = (dir / "a.txt").string(), missing = (dir / "none.txt").string();
    DocOpenTool open;
    DirListingTool listing;
    DocRemoveTool remove;
    PatchDocTool patch;
    struct Case {
        const char* what;
        ToolBase* tool;
        Json input;
        bool failed;
    };
    const std::vector<Case> cases = {
        {"open", &open, Json{{"file_path", file}}, false},
        {"open missing", &open, Json{{"file_path", missing}}, true},
        {"open relative", &open, Json{{"file_path", "a.txt"}}, true},
        {"list", &listing, Json{{"absoluteDirPath", dir.path().string()}}, false},
        {"list missing", &listing, Json{{"absoluteDirPath", (dir / "nowhere").string()}}, true},
        {"patch", &patch, Json{{"file_path", file}, {"old_string", "alpha"}, {"new_string", "beta"}}, false},
        {"patch unmatched", &patch, Json{{"file_path", file}, {"old_string", "gamma"}, {"new_string", "x"}}, true},
        {"remove missing", &remove, Json{{"file_path", missing}}, true},
    };
    for (const Case& c : cases) {
        SharedToolState state;
        state.failed = std::make_shared<std::atomic<bool>>(false);
        const Json answer = c.tool->execute(c.input, &state);
        EXPECT_EQ(state.failed->load(), c.failed) << c.what << ": " << answer;
    }
}

}  // namespace
}  // namespace zephra::tools
