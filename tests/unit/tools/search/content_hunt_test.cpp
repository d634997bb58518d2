// content_hunt over Debian's ripgrep, its JSON parsing and its listing.
#include <gtest/gtest.h>

#include <string>

#include "app/tools/search/content_hunt.h"
#include "search_support.h"
#include "support/log_capture.h"

using zephra::tools::ContentHuntTool;
using zephra::tools::Json;
using zephra::tools::SearchResult;
using zephra::test::run_tool;
using zephra::test::TempDir;
using zephra::test::write_file;

namespace {

const std::string kBar = "\u2502";
const std::string kNone =
    "Found 0 results. No results found. Try shortening or changing the search regex if necessary.";

std::string numbered_lines(int from, int to, const std::string& mark_prefix = "") {
    std::string s;
    for (int i = from; i <= to; ++i) s += mark_prefix + "line " + std::to_string(i) + "\n";
    return s;
}

SearchResult record(std::string file, std::int64_t line, std::string match, std::int64_t column = 0) {
    SearchResult r;
    r.file = std::move(file);
    r.line = line;
    r.match = std::move(match);
    r.column = column;
    return r;
}

}  // namespace

TEST(ContentHunt, ArgumentAndPathAnswers) {
    ContentHuntTool tool;
    zephra::test::LogCapture logs;
    ::setenv("ZEPHRA_RG_BASE_URL", "", 1);  // a locator call would log a failed download
    EXPECT_EQ(run_tool(tool, {{"regex", ""}, {"search_path", "/no/such"}}), "Error: regex is required");
    EXPECT_EQ(run_tool(tool, {{"search_path", "/no/such"}}), "Error: regex is required");
    EXPECT_EQ(run_tool(tool, {{"regex", "x"}, {"search_path", "/no//such/./dir/../file"}}),
              "No results found\nError: Path does not exist: /no/such/file");
    EXPECT_EQ(run_tool(tool, {{"regex", "x"}, {"search_path", "rel/./missing/"}}),
              "No results found\nError: Path does not exist: rel/missing");
    EXPECT_TRUE(logs.texts("zephra.tools.rg").empty());  // the locator was never asked
}

TEST(ContentHunt, SingleMatchWithContext) {
    TempDir dir("hunt");
    write_file(dir / "a.txt", "one\ntwo\nthree needle\nfour\nfive\n");
    ContentHuntTool tool;
    const std::string file = (dir / "a.txt").string();
    EXPECT_EQ(run_tool(tool, {{"regex", "needle"}, {"search_path", dir.path().string()}}),
              "Found 1 result.\n\n" + file + "\n" + kBar + "---- Line 3\n" + kBar + "three needle\n" + kBar +
                  "four\n" + kBar + "----");
    // A file as the search path; a relative path is searched from the
    // working directory and reported as ripgrep names it.
    EXPECT_EQ(run_tool(tool, {{"regex", "needle"}, {"search_path", file}}),
              "Found 1 result.\n\n" + file + "\n" + kBar + "---- Line 3\n" + kBar + "three needle\n" + kBar +
                  "four\n" + kBar + "----");
    zephra::test::ChangeDir in(dir.path());
    EXPECT_EQ(run_tool(tool, {{"regex", "NEEDLE"}}), kNone);  // case matters
    EXPECT_EQ(run_tool(tool, {{"regex", "needle"}, {"search_path", "./a.txt"}}),
              "Found 1 result.\n\na.txt\n" + kBar + "---- Line 3\n" + kBar + "three needle\n" + kBar + "four\n" +
                  kBar + "----");
}

TEST(ContentHunt, ContextBetweenMatchesGoesToTheEarlierMatch) {
    TempDir dir("hunt");
    std::string text = numbered_lines(1, 25);
    text.replace(text.find("line 10\n"), 8, "line 10 hit\n");
    text.replace(text.find("line 20\n"), 8, "line 20 hit\n");
    write_file(dir / "b.txt", text);
    write_file(dir / "c.txt", "x\nhit\ny\n");
    ContentHuntTool tool;
    const std::string d = dir.path().string();
    EXPECT_EQ(run_tool(tool, {{"regex", "hit"}, {"search_path", d}}),
              "Found 3 results.\n\n" +
                  d + "/b.txt\n" +
                  kBar + "---- Line 10\n" + kBar + "line 10 hit\n" + kBar + "line 11\n" + kBar + "line 19\n" +
                  kBar + "---- Line 20\n" + kBar + "line 20 hit\n" + kBar + "line 21\n" + kBar + "----\n\n" +
                  d + "/c.txt\n" + kBar + "---- Line 2\n" + kBar + "hit\n" + kBar + "y\n" + kBar + "----");
}

TEST(ContentHunt, GlobAndPathBeginningWithHyphen) {
    TempDir dir("hunt");
    write_file(dir / "--version" / "a.ts", "needle\n");
    write_file(dir / "--version" / "b.js", "needle\n");
    ContentHuntTool tool;
    zephra::test::ChangeDir in(dir.path());
    // The path is never read as an option.
    const std::string out = run_tool(tool, {{"regex", "needle"}, {"search_path", "--version"}, {"file_pattern", "*.ts"}});
    EXPECT_EQ(out, "Found 1 result.\n\n--version/a.ts\n" + kBar + "---- Line 1\n" + kBar + "needle\n" + kBar + "----");
}

TEST(ContentHunt, InvalidRegexAndNonUtf8Output) {
    TempDir dir("hunt");
    ContentHuntTool tool;
    const std::string d = dir.path().string();
    const std::string bad = run_tool(tool, {{"regex", "a(b"}, {"search_path", d}});
    EXPECT_EQ(bad.rfind("No results found\nError: regex parse error", 0), 0u) << bad;

    // ripgrep reports such paths and lines as base64 bytes: decoded with
    // replacement, never a failure of the whole search.
    write_file(dir / std::string("n\xE9.txt"), std::string("needle \xFF\xFE x\n"));
    EXPECT_EQ(run_tool(tool, {{"regex", "needle"}, {"search_path", d}}),
              "Found 1 result.\n\n" + d + "/n\xEF\xBF\xBD.txt\n" + kBar + "---- Line 1\n" + kBar +
                  "needle \xEF\xBF\xBD\xEF\xBF\xBD x\n" + kBar + "----");
}

TEST(ContentHunt, ThreeHundredRecordsCutTheListing) {
    TempDir dir("hunt");
    std::string text;
    for (int i = 1; i <= 300; ++i) text += "hit\n";
    write_file(dir / "many.txt", text);
    ContentHuntTool tool;
    const std::string d = dir.path().string();
    const std::string all = run_tool(tool, {{"regex", "hit"}, {"search_path", d}});
    EXPECT_EQ(all.rfind("Showing first 300 of 300+ results. Use a more specific search if necessary.\n\n", 0), 0u);
    EXPECT_NE(all.find("---- Line 300\n"), std::string::npos);

    text.resize(text.size() - 4);
    write_file(dir / "many.txt", text);
    const std::string fewer = run_tool(tool, {{"regex", "hit"}, {"search_path", d}});
    EXPECT_EQ(fewer.rfind("Found 299 results.\n\n", 0), 0u);
    EXPECT_NE(fewer.find("---- Line 299\n"), std::string::npos);

    // Beyond 300 only the first 300 by (file, line) are kept.
    for (int i = 0; i < 400; ++i) text += "hit\n";
    write_file(dir / "z.txt", "hit\n");
    write_file(dir / "many.txt", text);
    const std::string more = run_tool(tool, {{"regex", "hit"}, {"search_path", d}});
    EXPECT_EQ(more.rfind("Showing first 300 of 300+ results.", 0), 0u);
    EXPECT_NE(more.find("---- Line 300\n"), std::string::npos);
    EXPECT_EQ(more.find("---- Line 301\n"), std::string::npos);
    EXPECT_EQ(more.find("z.txt"), std::string::npos);
}

TEST(ContentHunt, LongLinesAreCut) {
    std::string long150(150, 'a');
    for (int i = 0; i < 150; ++i) long150[i] = static_cast<char>('0' + i % 10);
    std::string hundred(100, 'b');
    struct Case {
        SearchResult r;
        std::string shown;
    };
    const Case cases[] = {
        // Around the match: characters 30..123, with "..." on both sides.
        {record("f", 1, long150 + "\n", 80), "..." + long150.substr(30, 94) + "..."},
        {record("f", 1, hundred + "\n", 50), hundred.substr(0, 97) + "..."},
        {record("f", 1, hundred, 50), hundred},  // the last line of a file: no terminator
        {record("f", 1, hundred + "\n", 120), "..." + std::string(30, 'b')},
        {record("f", 1, std::string(120, 'c') + "\n", 500), "..."},
        {record("f", 1, "trailing   \t\n"), "trailing"},
    };
    for (const auto& c : cases) {
        std::vector<SearchResult> one{c.r};
        EXPECT_EQ(zephra::tools::format_results(one),
                  "Found 1 result.\n\nf\n" + kBar + "---- Line 1\n" + kBar + c.shown + "\n" + kBar + "----")
            << c.r.match;
    }
    SearchResult r = record("f", 5, "m\n");
    r.after_context = {std::string(101, 'd') + "  \n", "\n"};
    r.before_context = {"\xC3\xA9" + std::string(99, 'e') + "\n"};  // 100 characters: kept whole
    std::vector<SearchResult> one{r};
    EXPECT_EQ(zephra::tools::format_results(one),
              "Found 1 result.\n\nf\n" + kBar + "---- Line 5\n" + kBar + "\xC3\xA9" + std::string(99, 'e') + "\n" +
                  kBar + "m\n" + kBar + std::string(97, 'd') + "...\n" + kBar + "\n" + kBar + "----");
}

TEST(ContentHunt, ListingSortsGroupsAndStopsBeforeTheCharacterLimit) {
    std::vector<SearchResult> rs = {record("b", 2, "x\n"), record("a", 9, "y\n"), record("b", 1, "z\n"),
                                    record("a", 10, "w\n")};
    EXPECT_EQ(zephra::tools::format_results(rs),
              "Found 4 results.\n\na\n" + kBar + "---- Line 9\n" + kBar + "y\n" + kBar + "---- Line 10\n" + kBar +
                  "w\n" + kBar + "----\n\nb\n" + kBar + "---- Line 1\n" + kBar + "z\n" + kBar + "---- Line 2\n" +
                  kBar + "x\n" + kBar + "----");
    EXPECT_EQ(rs[0].file, "a");  // sorted in place

    // A first block that does not fit leaves the header alone.
    std::vector<SearchResult> big;
    for (int i = 1; i <= 12; ++i) big.push_back(record(std::string(50000, 'p'), i, "x\n"));
    EXPECT_EQ(zephra::tools::format_results(big), "Found 12 results.");
    // A later block that does not fit is left out with all after it.
    std::vector<SearchResult> mixed = {record("a", 1, "x\n"), record("b" + std::string(49990, 'q'), 1, "x\n"),
                                       record("c", 1, "x\n")};
    EXPECT_EQ(zephra::tools::format_results(mixed),
              "Found 3 results.\n\na\n" + kBar + "---- Line 1\n" + kBar + "x\n" + kBar + "----");
    std::vector<SearchResult> none;
    EXPECT_EQ(zephra::tools::format_results(none), kNone);
}

TEST(ContentHunt, ParserIgnoresOtherEventsAndForeignContext) {
    const std::string out =
        "not json\n"
        "\n"
        "{\"type\":\"begin\",\"data\":{\"path\":{\"text\":\"a\"}}}\n"
        "{\"type\":\"context\",\"data\":{\"path\":{\"text\":\"a\"},\"lines\":{\"text\":\"before\\n\"},\"line_number\":1}}\n"
        "{\"type\":\"match\",\"data\":{\"path\":{\"text\":\"a\"},\"lines\":{\"text\":\"hit\\n\"},\"line_number\":2,"
        "\"submatches\":[{\"match\":{\"text\":\"hit\"},\"start\":4,\"end\":7}]}}\n"
        "{\"type\":\"context\",\"data\":{\"path\":{\"text\":\"b\"},\"lines\":{\"text\":\"other\\n\"},\"line_number\":3}}\n"
        "{\"type\":\"context\",\"data\":{\"path\":{\"text\":\"a\"},\"lines\":{\"text\":\"after\\n\"},\"line_number\":3}}\n"
        "{\"type\":\"end\",\"data\":{}}\n"
        "{\"type\":\"match\",\"data\":{\"path\":{\"bytes\":\"Yv8=\"},\"lines\":{\"bytes\":\"/2hpdAo=\"},"
        "\"line_number\":7,\"submatches\":[]}}\n"
        "{\"type\":\"summary\",\"data\":{}}";
    const auto rs = zephra::tools::parse_rg_json_output(out);
    ASSERT_EQ(rs.size(), 2u);
    EXPECT_EQ(rs[0].file, "a");
    EXPECT_EQ(rs[0].line, 2);
    EXPECT_EQ(rs[0].column, 4);
    EXPECT_EQ(rs[0].match, "hit\n");
    EXPECT_TRUE(rs[0].before_context.empty());
    EXPECT_EQ(rs[0].after_context, std::vector<std::string>{"after\n"});
    EXPECT_EQ(rs[1].file, "b\xEF\xBF\xBD");
    EXPECT_EQ(rs[1].match, "\xEF\xBF\xBDhit\n");
    EXPECT_EQ(rs[1].column, 0);

    // Pieces of any size give the same records.
    std::vector<SearchResult> fed;
    zephra::tools::RgJsonParser parser([&fed](SearchResult&& r) { fed.push_back(std::move(r)); });
    for (char c : out) parser.feed(std::string_view(&c, 1));
    parser.finish();
    ASSERT_EQ(fed.size(), 2u);
    EXPECT_EQ(fed[0].after_context, rs[0].after_context);
    EXPECT_EQ(fed[1].match, rs[1].match);

    EXPECT_THROW(zephra::tools::parse_rg_json_output("{\"type\":\"match\",\"data\":{\"line_number\":1}}"),
                 zephra::tools::RgOutputError);
    EXPECT_THROW(zephra::tools::parse_rg_json_output("[1]"), zephra::tools::RgOutputError);
}

TEST(ContentHunt, RipgrepFailures) {
    TempDir dir("hunt");
    const std::string d = dir.path().string();
    const std::string match =
        R"({"type":"match","data":{"path":{"text":"/x/a"},"lines":{"text":"hit\n"},"line_number":4,"submatches":[]}})";
    ContentHuntTool tool;
    struct Case {
        std::string script;
        std::string answer;
    };
    const std::string listing = "Found 1 result.\n\n/x/a\n" + kBar + "---- Line 4\n" + kBar + "hit\n" + kBar + "----";
    const Case cases[] = {
        // Matches found before an error are kept, with a warning line.
        {"printf '%s\\n' '" + match + "'; echo '/x/locked: Permission denied (os error 13)' >&2; exit 2",
         listing + "\n\nWarning: ripgrep reported errors, results may be incomplete: "
                   "/x/locked: Permission denied (os error 13)"},
        {"echo ' bad thing ' >&2; exit 2", "No results found\nError: bad thing"},
        // Status 2 without a message still reads the output.
        {"printf '%s\\n' '" + match + "'; exit 2", listing},
        {"exit 2", kNone},
        // A ripgrep killed by a signal is an error, not an empty result.
        {"printf '%s\\n' '" + match + "'; kill -9 $$", "No results found\nError: ripgrep was terminated by signal 9 (Killed)"},
    };
    for (const auto& c : cases) {
        zephra::test::install_fake_rg(c.script);
        EXPECT_EQ(run_tool(tool, {{"regex", "hit"}, {"search_path", d}}), c.answer) << c.script;
    }

    const auto args_file = dir / "args";
    zephra::test::install_fake_rg("for a in \"$@\"; do echo \"$a\"; done > '" + args_file.string() + "'; exit 1");
    EXPECT_EQ(run_tool(tool, {{"regex", "-r"}, {"search_path", d}}), kNone);
    EXPECT_EQ(zephra::test::read_file(args_file), "--json\n-e\n-r\n--context\n1\n--\n" + d + "\n");
    run_tool(tool, {{"regex", "r"}, {"search_path", d}, {"file_pattern", "*.py"}});
    EXPECT_EQ(zephra::test::read_file(args_file), "--glob\n*.py\n--json\n-e\nr\n--context\n1\n--\n" + d + "\n");

    zephra::tools::set_rg_time_limit_for_tests(std::chrono::milliseconds(300));
    zephra::test::install_fake_rg("printf '%s\\n' '" + match + "'; sleep 30");
    EXPECT_EQ(run_tool(tool, {{"regex", "hit"}, {"search_path", d}}), "Error: Search timed out (30s limit exceeded)");
    zephra::tools::set_rg_time_limit_for_tests(std::nullopt);

    // Output ripgrep never prints is not an answer of the search.
    zephra::test::install_fake_rg("echo '{\"type\":\"match\",\"data\":{}}'");
    EXPECT_THROW(tool.execute({{"regex", "hit"}, {"search_path", d}}), zephra::tools::RgOutputError);
}

TEST(ContentHunt, RipgrepDefaultsDecideWhichFilesAreSearched) {
    TempDir dir("hunt");
    write_file(dir / "src" / "a.txt", "needle\n");
    write_file(dir / ".hidden" / "b.txt", "needle\n");
    write_file(dir / "skipped" / "c.txt", "needle\n");
    write_file(dir / ".ignore", "skipped/\n");
    ContentHuntTool tool;
    const std::string d = dir.path().string();
    EXPECT_EQ(run_tool(tool, {{"regex", "needle"}, {"search_path", d}}),
              "Found 1 result.\n\n" + d + "/src/a.txt\n" + kBar + "---- Line 1\n" + kBar + "needle\n" + kBar + "----");
}
