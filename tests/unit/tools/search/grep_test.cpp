// grep over Debian's ripgrep (and, for ripgrep's failures, a stand-in
// script in the private copy's place).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <utime.h>

#include "app/tools/search/grep.h"
#include "search_support.h"

using zephra::tools::GrepTool;
using zephra::tools::Json;
using zephra::test::run_tool;
using zephra::test::TempDir;
using zephra::test::write_file;
namespace fs = std::filesystem;

namespace {

void set_mtime(const fs::path& p, long seconds) {
    struct utimbuf t {seconds, seconds};
    ::utime(p.c_str(), &t);
}

}  // namespace

TEST(Grep, ArgumentAndPathAnswers) {
    TempDir dir("grep");
    write_file(dir / "file.txt", "x");
    const std::string d = dir.path().string();
    GrepTool grep;
    struct Case {
        Json args;
        std::string answer;
    };
    const Case cases[] = {
        {Json::object(), "Error: pattern is required"},
        {{{"pattern", ""}, {"path", "/no/such"}}, "Error: pattern is required"},
        {{{"pattern", nullptr}}, "Error: pattern is required"},
        {{{"pattern", "x"}, {"path", d + "/missing"}}, "Path does not exist: " + d + "/missing"},
        {{{"pattern", "x"}, {"path", d + "/file.txt"}}, "Path is not a directory: " + d + "/file.txt"},
    };
    for (const auto& c : cases) EXPECT_EQ(run_tool(grep, c.args), c.answer) << c.args.dump();

    // A relative path is quoted as received.
    zephra::test::ChangeDir in(dir.path());
    EXPECT_EQ(run_tool(grep, {{"pattern", "x"}, {"path", "./sub/../missing"}}),
              "Path does not exist: ./sub/../missing");
}

TEST(Grep, FindsFilesIgnoringCaseNewestFirst) {
    TempDir dir("grep");
    write_file(dir / "old.txt", "an error here\n");
    write_file(dir / "new.txt", "ERROR again\n");
    write_file(dir / "sub" / "mid.txt", "Error\n");
    write_file(dir / "none.txt", "nothing\n");
    set_mtime(dir / "old.txt", 1'000'000);
    set_mtime(dir / "sub" / "mid.txt", 2'000'000);
    set_mtime(dir / "new.txt", 3'000'000);
    GrepTool grep;
    const std::string d = dir.path().string();
    EXPECT_EQ(run_tool(grep, {{"pattern", "eRRor"}, {"path", d}}),
              "Found 3 files\n" + d + "/new.txt\n" + d + "/sub/mid.txt\n" + d + "/old.txt");
    EXPECT_EQ(run_tool(grep, {{"pattern", "absent"}, {"path", d}}), "No files found");

    // Without a path the working directory is searched; a relative path is
    // made absolute, so the names are absolute either way.
    zephra::test::ChangeDir in(dir.path());
    EXPECT_EQ(run_tool(grep, {{"pattern", "nothing"}}), "Found 1 file\n" + d + "/none.txt");
    EXPECT_EQ(run_tool(grep, {{"pattern", "error"}, {"path", "sub/./"}}), "Found 1 file\n" + d + "/sub/mid.txt");
}

TEST(Grep, PatternBeginningWithHyphenAndInvalidPattern) {
    TempDir dir("grep");
    write_file(dir / "opts.txt", "use --force here\n");
    GrepTool grep;
    const std::string d = dir.path().string();
    EXPECT_EQ(run_tool(grep, {{"pattern", "--force"}, {"path", d}}), "Found 1 file\n" + d + "/opts.txt");
    const std::string bad = run_tool(grep, {{"pattern", "a(b"}, {"path", d}});
    EXPECT_EQ(bad.rfind("Error running ripgrep: regex parse error", 0), 0u) << bad;
}

TEST(Grep, TruncatesAfterOneHundredNames) {
    for (int n : {100, 101}) {
        TempDir dir("grep");
        for (int i = 0; i < n; ++i) {
            const auto p = dir / ("f" + std::to_string(i) + ".txt");
            write_file(p, "needle\n");
            set_mtime(p, 1'000'000 + i);
        }
        GrepTool grep;
        const std::string out = run_tool(grep, {{"pattern", "needle"}, {"path", dir.path().string()}});
        const std::string note = "\n(Results are truncated. Consider using a more specific path or pattern.)";
        EXPECT_EQ(out.rfind("Found " + std::to_string(n) + " files\n" + (dir / ("f" + std::to_string(n - 1) + ".txt")).string() + "\n", 0), 0u);
        std::size_t lines = 0;
        for (char c : out) lines += c == '\n';
        if (n == 100) {
            EXPECT_EQ(lines, 100u);  // after the count line, between 100 names
            EXPECT_EQ(out.find(note), std::string::npos);
        } else {
            EXPECT_EQ(lines, 101u);  // after the count line, between 100 names, before the note
            EXPECT_TRUE(out.ends_with((dir / "f1.txt").string() + note)) << out.substr(out.size() - 200);
            EXPECT_EQ(out.find((dir / "f0.txt").string() + "\n"), std::string::npos);  // the oldest is cut
        }
    }
}

TEST(Grep, SortKeepsOrderOfEqualTimesAndPutsMissingFilesLast) {
    TempDir dir("grep");
    for (const char* n : {"a", "b", "c"}) write_file(dir / n, "x");
    set_mtime(dir / "a", 500);
    set_mtime(dir / "b", 900);
    set_mtime(dir / "c", 500);
    const std::string d = dir.path().string();
    EXPECT_EQ(GrepTool::sort_by_mtime({d + "/gone", d + "/c", d + "/a", d + "/b"}),
              (std::vector<std::string>{d + "/b", d + "/c", d + "/a", d + "/gone"}));
    EXPECT_EQ(GrepTool::format_result({"/x"}), "Found 1 file\n/x");
    EXPECT_EQ(GrepTool::format_result({}), "No files found");
}

TEST(Grep, NonUtf8FileNameIsShownWithReplacementAndSortedByItsRealTime) {
    TempDir dir("grep");
    const fs::path odd = dir / std::string("caf\xE9.txt");
    write_file(odd, "needle\n");
    write_file(dir / "plain.txt", "needle\n");
    set_mtime(odd, 2'000'000);
    set_mtime(dir / "plain.txt", 1'000'000);
    GrepTool grep;
    const std::string d = dir.path().string();
    EXPECT_EQ(run_tool(grep, {{"pattern", "needle"}, {"path", d}}),
              "Found 2 files\n" + d + "/caf\xEF\xBF\xBD.txt\n" + d + "/plain.txt");
}

TEST(Grep, RipgrepFailures) {
    TempDir dir("grep");
    const std::string d = dir.path().string();
    GrepTool grep;
    struct Case {
        const char* script;
        std::string answer;
    };
    const Case cases[] = {
        // Names printed before an error are kept, with a warning line.
        {"echo /x/a.txt; echo '/x/locked: Permission denied (os error 13)' >&2; "
         "echo '/x/other: Permission denied (os error 13)' >&2; exit 2",
         "Found 1 file\n/x/a.txt\n\nWarning: ripgrep reported errors, results may be incomplete: "
         "/x/locked: Permission denied (os error 13) (and 1 more)"},
        {"echo 'regex parse error' >&2; exit 2", "Error running ripgrep: regex parse error"},
        {"exit 2", "Error running ripgrep: ripgrep exit code 2"},
        {"echo /x/a.txt; exit 1", "No files found"},
        // A ripgrep killed by a signal is an error, not an empty result.
        {"echo /x/a.txt; kill -9 $$", "Error running ripgrep: ripgrep was terminated by signal 9 (Killed)"},
        // Windows line ends split like "\n".
        {"printf '/x/a.txt\\r\\n/x/b.txt\\r\\n'", "Found 2 files\n/x/a.txt\n/x/b.txt"},
    };
    for (const auto& c : cases) {
        zephra::test::install_fake_rg(c.script);
        EXPECT_EQ(run_tool(grep, {{"pattern", "a"}, {"path", d}}), c.answer) << c.script;
    }

    // The arguments ripgrep receives: the directory after "--".
    const auto args_file = dir / "args";
    zephra::test::install_fake_rg("for a in \"$@\"; do echo \"$a\"; done > '" + args_file.string() + "'; exit 1");
    run_tool(grep, {{"pattern", "-x"}, {"path", d}});
    EXPECT_EQ(zephra::test::read_file(args_file), "-li\n-e\n-x\n--\n" + d + "\n");

    zephra::tools::set_rg_time_limit_for_tests(std::chrono::milliseconds(300));
    zephra::test::install_fake_rg("sleep 30");
    EXPECT_EQ(run_tool(grep, {{"pattern", "a"}, {"path", d}}), "Error: Search timed out (30s limit exceeded)");
    zephra::tools::set_rg_time_limit_for_tests(std::nullopt);

    fs::remove(zephra::tools::local_rg_path());
    fs::create_directory(zephra::tools::local_rg_path());  // a folder: no copy, and nowhere to download to
    ::setenv("PATH", d.c_str(), 1);
    EXPECT_EQ(run_tool(grep, {{"pattern", "a"}, {"path", d}}),
              "Error: ripgrep (rg) is not installed. Please install it first: "
              "https://github.com/BurntSushi/ripgrep#installation");
}

TEST(Grep, NonTextPatternIsAnExecutionError) {
    TempDir dir("grep");
    GrepTool grep;
    EXPECT_EQ(run_tool(grep, {{"pattern", 5}, {"path", dir.path().string()}}),
              "Error executing search: pattern must be a string, got 5");
}

TEST(Grep, RipgrepDefaultsDecideWhichFilesAreSearched) {
    TempDir dir("grep");
    write_file(dir / "src" / "a.txt", "needle\n");
    write_file(dir / ".hidden" / "b.txt", "needle\n");    // hidden folders are skipped
    write_file(dir / "skipped" / "c.txt", "needle\n");    // named in an .ignore file
    write_file(dir / ".ignore", "skipped/\n");
    GrepTool grep;
    const std::string d = dir.path().string();
    EXPECT_EQ(run_tool(grep, {{"pattern", "needle"}, {"path", d}}), "Found 1 file\n" + d + "/src/a.txt");
}
