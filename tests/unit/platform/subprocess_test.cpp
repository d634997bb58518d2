#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>
#include <unistd.h>

#include "app/platform/subprocess.h"
#include "support/temp_home.h"

using zephra::utils::run_subprocess;
using zephra::utils::SubprocessError;
using zephra::utils::SubprocessOptions;
using namespace std::chrono_literals;

namespace {
SubprocessOptions sh(const std::string& script) {
    SubprocessOptions o;
    o.argv = {"/bin/sh", "-c", script};
    return o;
}
}  // namespace

TEST(Subprocess, SeparatesStreamsAndReportsExitCode) {
    auto r = run_subprocess(sh("printf out; printf err >&2; exit 3"));
    EXPECT_EQ(r.stdout_text, "out");
    EXPECT_EQ(r.stderr_text, "err");
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_TRUE(r.exited_normally());
}

TEST(Subprocess, DecodesInvalidUtf8WithReplacementAndTranslatesNewlines) {
    auto o = sh("printf 'a\\377b\\r\\nc\\rd'");
    auto r = run_subprocess(o);
    EXPECT_EQ(r.stdout_text, "a\xEF\xBF\xBD" "b\r\nc\rd");
    o.translate_newlines = true;
    r = run_subprocess(o);
    EXPECT_EQ(r.stdout_text, "a\xEF\xBF\xBD" "b\nc\nd");
}

TEST(Subprocess, DeadlineKillsTheWholeGroup) {
    zephra::test::TempDir dir("sub");
    const auto marker = dir / "grandchild_alive";
    // The grandchild would write the marker after 2 s unless the group dies.
    auto o = sh("(sleep 2; touch '" + marker.string() + "') & echo started; sleep 30");
    o.timeout = 300ms;
    auto r = run_subprocess(o);
    EXPECT_TRUE(r.timed_out);
    EXPECT_FALSE(r.exited_normally());
    EXPECT_EQ(r.stdout_text, "started\n");
    std::this_thread::sleep_for(2500ms);
    EXPECT_FALSE(std::filesystem::exists(marker));
}

// Descendants that leave the group (a new session, a double fork) end at the
// deadline too; after a normal exit a background job is left running.
TEST(Subprocess, DeadlineEndsDescendantsThatLeftTheGroup) {
    zephra::test::TempDir dir("escape");
    struct Case {
        const char* name;
        std::string spawn;
    } cases[] = {
        {"setsid", "setsid sh -c 'sleep 2; touch \"$0\"' '%s' &"},
        {"double fork", "( ( sleep 2; touch '%s' ) & ) &"},
        {"nohup", "nohup sh -c 'sleep 2; touch \"$0\"' '%s' >/dev/null 2>&1 &"},
    };
    std::vector<std::filesystem::path> markers;
    for (const auto& c : cases) {
        const auto marker = dir / (std::string(c.name) + ".alive");
        markers.push_back(marker);
        std::string script = c.spawn;
        script.replace(script.find("%s"), 2, marker.string());
        auto o = sh(script + " echo started; sleep 30");
        o.timeout = 300ms;
        auto r = run_subprocess(o);
        EXPECT_TRUE(r.timed_out) << c.name;
    }
    // Left alone after a normal exit: the shell's own background job.
    const auto survivor = dir / "survivor.alive";
    auto r = run_subprocess(sh("nohup sh -c 'sleep 1; touch \"$0\"' '" + survivor.string() +
                               "' >/dev/null 2>&1 & exit 0"));
    EXPECT_EQ(r.exit_code, 0);
    std::this_thread::sleep_for(2500ms);
    for (std::size_t i = 0; i < markers.size(); ++i)
        EXPECT_FALSE(std::filesystem::exists(markers[i])) << cases[i].name;
    EXPECT_TRUE(std::filesystem::exists(survivor));
}

TEST(Subprocess, KilledBySignalIsReported) {
    auto r = run_subprocess(sh("kill -TERM $$"));
    EXPECT_EQ(r.term_signal, SIGTERM);
    EXPECT_FALSE(r.exited_normally());
}

TEST(Subprocess, OutputCapKeepsTheHeadAndDrainsTheRest) {
    auto o = sh("head -c 1000000 /dev/zero | tr '\\0' x; echo done >&2");
    o.max_output_bytes = 10;
    auto r = run_subprocess(o);
    EXPECT_EQ(r.stdout_text, "xxxxxxxxxx");
    EXPECT_TRUE(r.stdout_truncated);
    EXPECT_EQ(r.stderr_text, "done\n");
    // A cut inside a multi-byte character drops the partial sequence.
    o = sh("printf 'ab\\342\\202\\254'");
    o.max_output_bytes = 4;
    EXPECT_EQ(run_subprocess(o).stdout_text, "ab");
}

TEST(Subprocess, StreamsStdoutToAHandlerAndKeepsEnvAndCwd) {
    zephra::test::TempDir dir("cwd");
    SubprocessOptions o = sh("pwd; echo \"$ZEPHRA_PROBE\"");
    o.cwd = dir.path();
    o.env = std::map<std::string, std::string>{{"ZEPHRA_PROBE", "probe-value"}, {"PATH", "/usr/bin:/bin"}};
    std::string streamed;
    o.on_stdout = [&](std::string_view chunk) { streamed.append(chunk); };
    auto r = run_subprocess(o);
    EXPECT_EQ(r.stdout_text, "");
    EXPECT_EQ(streamed, std::filesystem::canonical(dir.path()).string() + "\nprobe-value\n");
}

TEST(Subprocess, HandlerFailureKillsTheChild) {
    auto o = sh("echo one; sleep 30");
    o.on_stdout = [](std::string_view) { throw std::runtime_error("enough"); };
    EXPECT_THROW(run_subprocess(o), std::runtime_error);
}

TEST(Subprocess, MissingProgramThrows) {
    SubprocessOptions o;
    o.argv = {"/nonexistent/zephra-no-such-program"};
    EXPECT_THROW(run_subprocess(o), SubprocessError);
    EXPECT_FALSE(zephra::utils::find_on_path("zephra-no-such-program").has_value());
    EXPECT_TRUE(zephra::utils::find_on_path("sh").has_value());
}
