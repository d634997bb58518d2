#include <gtest/gtest.h>

#include <algorithm>

#include <signal.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "app/data/paths.h"
#include "app/tools/base.h"
#include "app/tools/shell/shell_run.h"
#include "app/platform/subprocess.h"
#include "support/browser_stub.h"
#include "support/temp_home.h"

namespace zephra::tools {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

std::string run_input(const Json& input) {
    ShellRunTool tool;
    const Json answer = tool.execute(input);
    EXPECT_TRUE(answer.is_string()) << answer;
    return answer.is_string() ? answer.get<std::string>() : std::string();
}

std::string run(const std::string& command) { return run_input(Json{{"command", command}}); }

// Every file under ROOT/scripts.
std::vector<fs::path> script_files() {
    std::vector<fs::path> out;
    const fs::path dir = paths::ROOT() / "scripts";
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) out.push_back(e.path());
    return out;
}


// The call is reported failed when the command fails: a non-zero exit, no
// command, a command that cannot start. Its text stays what the model reads.
TEST(ShellRunOutcome, AFailingCommandReportsTheCallFailed) {
    struct Case {
        Json input;
        bool failed;
        std::string contains;
    };
    const std::vector<Case> cases = {
        {Json{{"command", "ls /no/such/dir"}}, true, "(exit code: 2)"},
        {Json{{"command", "echo fine"}}, false, "fine"},
        {Json{{"command", "exit 3"}}, true, "(exit code: 3)"},
        {Json{{"command", ""}}, true, "Error: command is required"},
    };
    for (const Case& c : cases) {
        ShellRunTool tool;
        SharedToolState state;
        state.failed = std::make_shared<std::atomic<bool>>(false);
        const Json answer = tool.execute(c.input, &state);
        ASSERT_TRUE(answer.is_string()) << answer;
        EXPECT_NE(answer.get<std::string>().find(c.contains), std::string::npos) << answer;
        EXPECT_EQ(state.failed->load(), c.failed) << c.input;
    }
}

TEST(ShellRun, RegisteredWithItsSchema) {
    auto tool = ToolRegistry::get("shell_run");
    ASSERT_TRUE(tool);
    EXPECT_EQ(tool->timeout(), 120.0);
    EXPECT_EQ(utils::dump_text(tool->input_schema()),
              R"({"type": "object", "properties": {"command": {"type": "string", "description": "The CLI command )"
              R"(to execute. This should be valid for the current operating system. Ensure the command is properly )"
              R"(formatted and does not contain any harmful instructions."}}, "required": ["command"]})");
    const std::string d = tool->description();
    EXPECT_EQ(std::count(d.begin(), d.end(), '\n'), 4);
    EXPECT_NE(d.find("\n\t\tTo open a web page in the user's default browser, use the ``link_launch`` tool \u2014 "
                     "do not run ``open -a Chrome \u2026``"),
              std::string::npos);
    EXPECT_EQ(d.back(), '.');
}

TEST(ShellRun, OutputAssembly) {
    struct Case {
        std::string command;
        std::string answer;
    } cases[] = {
        {"   ", "(no output)"},
        {"echo hi", "hi\n"},
        {"printf 'a\\n'; printf 'b\\n' >&2", "a\n\nb\n"},
        {"printf 'oops\\n' >&2; exit 1", "oops\n\n(exit code: 1)"},
        {"exit 3", "\n(exit code: 3)"},
        {"kill -9 $$", "\n(exit code: -9)"},
        {"printf 'a\\r\\nb\\rc\\377d'", "a\nb\nc\xEF\xBF\xBD" "d"},
        {"printf '%s %s' \"$PYTHONUTF8\" \"$PYTHONIOENCODING\"", "1 utf-8"},
    };
    for (const auto& c : cases) EXPECT_EQ(run(c.command), c.answer) << c.command;
}

TEST(ShellRun, MissingCommand) {
    for (const Json& input : {Json::object(), Json{{"command", nullptr}}, Json{{"command", ""}}})
        EXPECT_EQ(run_input(input), "Error: command is required") << input;
    EXPECT_TRUE(script_files().empty());
}

bool gone_or_zombie(pid_t pid) {
    if (::kill(pid, 0) != 0) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = all.rfind(')');
    return close != std::string::npos && close + 2 < all.size() && all[close + 2] == 'Z';
}

TEST(ShellRun, TimeOutKillsTheWholeGroupAndStopsReading) {
    TempDir dir("shell-timeout");
    const fs::path pid_file = dir / "bg.pid";
    shell_run_detail::set_command_limit_for_tests(std::chrono::milliseconds(1000));
    // The background child keeps the output pipe open: reading must still
    // stop at the deadline, and the child must not outlive the answer.
    const std::string answer = run("sleep 60 & echo $! > '" + pid_file.string() + "'; echo started; sleep 60");
    shell_run_detail::set_command_limit_for_tests(std::nullopt);
    EXPECT_EQ(answer, "Error: command timed out after 1 seconds");
    const pid_t bg = std::stoi(test::read_file(pid_file));
    bool dead = false;
    for (int i = 0; i < 200 && !dead; ++i) {
        dead = gone_or_zombie(bg);
        if (!dead) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(dead) << "background child " << bg << " still running";
}

TEST(ShellRun, OutputIsCappedWithANote) {
    const std::string answer = run("head -c 3000000 /dev/zero | tr '\\0' a; echo tail >&2");
    const std::string note =
        "\n[standard output cut after " + std::to_string(SHELL_OUTPUT_CAP_BYTES) + " bytes; the rest was dropped]";
    ASSERT_EQ(answer.size(), SHELL_OUTPUT_CAP_BYTES + note.size() + 1 + 5);
    EXPECT_EQ(answer.find_first_not_of('a'), SHELL_OUTPUT_CAP_BYTES);
    EXPECT_EQ(answer.substr(SHELL_OUTPUT_CAP_BYTES), note + "\ntail\n");
}

TEST(InlineRewrite, CommandsLeftAsTheyAre) {
    const std::string unchanged[] = {
        "python3 -c \"print(1)\"",
        "Python3 -c \"a = 1\nprint(a)\"",
        "CD x && python -c \"a = 1\nprint(a)\"",
        "python -X utf8 -c \"a = 1\nprint(a)\"",
        "/usr/bin/python3 -c \"a = 1\nprint(a)\"",
        "python3 -c 'a = 1\nprint(a)'",
        // The shell would expand these; the command runs as written.
        "python3 -c \"import os\nprint('$HOME')\"",
        "python3 -c \"x = `echo 1`\nprint(x)\"",
    };
    for (const auto& c : unchanged) EXPECT_EQ(_maybe_rewrite_python_inline(c), c) << c;
    EXPECT_TRUE(script_files().empty());
}

TEST(InlineRewrite, MultiLineScriptMovesIntoAFile) {
    const std::string command = "cd /d \"C:\\my dir\" && py -3 -c \"a = 1\nprint(a)\" > out.txt\n";
    const std::string rewritten = _maybe_rewrite_python_inline(command);
    const auto files = script_files();
    ASSERT_EQ(files.size(), 1u);
    const fs::path file = files.front();
    EXPECT_EQ(file.parent_path(), inline_script_dir());
    const std::string name = file.filename().string();
    EXPECT_EQ(name.rfind("inline_", 0), 0u) << name;
    EXPECT_GT(name.size(), std::string("inline_.py").size()) << name;
    EXPECT_EQ(name.substr(name.size() - 3), ".py") << name;
    EXPECT_EQ(test::read_file(file), "a = 1\nprint(a)");
    EXPECT_EQ(rewritten, "cd /d \"C:\\my dir\" && py -3 \"" + file.string() + "\" > out.txt");
    const std::string day = inline_script_dir().parent_path().filename().string();
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char expected_day[16];
    std::strftime(expected_day, sizeof expected_day, "%Y_%m_%d", &local);
    EXPECT_EQ(day, expected_day);
    EXPECT_EQ(inline_script_dir(), paths::ROOT() / "scripts" / expected_day / "temp");
}

TEST(InlineRewrite, FileHoldsTheScriptAsTheShellPassesIt) {
    TempDir dir("shell-inline");
    // Double-quote escapes \" \\ \$ \` are undone, so the script in the file
    // is the one the interpreter would have received from the shell.
    const std::string command =
        "cd '" + dir.path().string() + "' && python3 -c \"x = \\\"q\\\"\nprint(x + '\\$HOME' + \\\"\\\\\\\\\\\" + '\\`')\"";
    utils::SubprocessOptions direct;
    direct.argv = {"/bin/sh", "-c", command};
    const auto expected = utils::run_subprocess(direct);
    ASSERT_EQ(expected.exit_code, 0) << expected.stderr_text;
    ASSERT_EQ(expected.stdout_text, "q$HOME\\`\n");

    const auto before = script_files();
    EXPECT_EQ(run(command), expected.stdout_text);
    auto files = script_files();
    // Only the file this run wrote: earlier tests in the process left theirs.
    std::erase_if(files, [&](const auto& f) { return std::find(before.begin(), before.end(), f) != before.end(); });
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(test::read_file(files.front()), "x = \"q\"\nprint(x + '$HOME' + \"\\\\\" + '`')");
}

TEST(ShellRun, LinkOnlyCommandOpensTheBrowserInstead) {
    test::BrowserStub browser(test::BrowserStub::Mode::Record);
    TempDir dir("shell-link");
    const fs::path marker = dir / "ran";
    EXPECT_EQ(run("xdg-open https://example.com/a"), "Opened in system default web browser: https://example.com/a");
    EXPECT_EQ(browser.wait_first_link(), "https://example.com/a");
    // Anything more than the opener and its address runs as a command.
    EXPECT_EQ(run("xdg-open https://example.com/b; touch '" + marker.string() + "'"), "(no output)");
    EXPECT_TRUE(fs::exists(marker));
    EXPECT_EQ(browser.links(), "https://example.com/a\nhttps://example.com/b\n");
}

}  // namespace
}  // namespace zephra::tools
