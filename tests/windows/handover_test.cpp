// The installer hand-over's process start: a program found by name, started
// detached with the updater's creation flags, its arguments quoted so that
// the started program reads each back unchanged.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/platform/win/win_api.h"
#include "win_fixtures.h"

namespace zephra::platform {
namespace {

using wintest::TempDir;
using wintest::wait_until;

// The creation flags of the update hand-over.
constexpr std::uint32_t kDetached = DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP |
                                    CREATE_NO_WINDOW | CREATE_BREAKAWAY_FROM_JOB;

// The probe's record: its command line, then one argument per line, then
// "cwd=<folder>".
std::vector<std::string> run_probe(const std::vector<std::string>& args, const TempDir& dir) {
    const std::wstring log = dir.path() + L"\\args.txt";
    SetEnvironmentVariableW(L"ZEPHRA_ARGS_LOG", log.c_str());
    std::string error;
    EXPECT_TRUE(win_api::create_detached_process(ZEPHRA_ARGS_PROBE, args, kDetached, dir.path_utf8(), &error)) << error;
    // The record appears whole, but the system may still hold the renamed
    // file for a moment: read it until it opens and ends with its last line.
    std::vector<std::string> lines;
    EXPECT_TRUE(wait_until(
        [&] {
            lines.clear();
            std::ifstream in(std::filesystem::path(log), std::ios::binary);
            for (std::string line; std::getline(in, line);) lines.push_back(line);
            return !lines.empty() && lines.back().starts_with("cwd=");
        },
        std::chrono::seconds(20)))
        << "the started program wrote nothing readable";
    DeleteFileW(log.c_str());
    return lines;
}

TEST(InstallerHandOver, ArgumentsArriveUnchangedAndTheCommandLineIsQuotedAsTheRuntimeReadsIt) {
    TempDir dir;
    const std::vector<std::string> args = {"//B",
                                           "C:\\Users\\A User\\AppData\\Local\\Temp\\zephra_apply_update_launch.vbs",
                                           "",
                                           "say \"hi\"",
                                           "C:\\dir with space\\",
                                           "back\\\\slash\\\"quote",
                                           "tab\there",
                                           "n\xC3\xA4\xC3\xAFve",
                                           "plain\\path\\no-space"};
    const std::vector<std::string> lines = run_probe(args, dir);
    ASSERT_EQ(lines.size(), args.size() + 2);
    EXPECT_EQ(lines[0],
              std::string(ZEPHRA_ARGS_PROBE) +
                  " //B \"C:\\Users\\A User\\AppData\\Local\\Temp\\zephra_apply_update_launch.vbs\" \"\" "
                  "\"say \\\"hi\\\"\" \"C:\\dir with space\\\\\" \"back\\\\slash\\\\\\\"quote\" \"tab\there\" "
                  "n\xC3\xA4\xC3\xAFve plain\\path\\no-space");
    for (std::size_t i = 0; i < args.size(); ++i) EXPECT_EQ(lines[i + 1], args[i]) << "argument " << i;
    EXPECT_EQ(lines.back(), "cwd=" + dir.path_utf8());
}

TEST(InstallerHandOver, AProgramThatCannotBeStartedIsAFailureWithTheSystemsReason) {
    std::string error;
    EXPECT_FALSE(win_api::create_detached_process("zephra-no-such-program.exe", {"x"}, kDetached, "", &error));
    EXPECT_EQ(error.rfind("error 2", 0), 0u) << error;
}

}  // namespace
}  // namespace zephra::platform
