#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>

#include "app/agents/logger.h"
#include "app/data/paths.h"
#include "app/data/user_options.h"
#include "support/developer_mode.h"
#include "support/other_user.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;
namespace logger = zephra::agents::logger;
using zephra::Json;
using zephra::test::text_lines;
using zephra::test::read_file;
using zephra::test::write_file;

namespace {

class AgentLog : public ::testing::Test {
protected:
    void SetUp() override {
        zephra::test::use_test_developer_secret();
        logger::reset_for_tests();
    }
    void TearDown() override { logger::reset_for_tests(); }
    void write_code() { zephra::test::write_developer_code(); }
    fs::path log_file() const { return zephra::paths::ROOT() / "agent.log"; }
};

const std::string kStamp = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)";

}  // namespace

TEST_F(AgentLog, DeveloperModeOffAtFirstCallMeansNoFileForTheWholeRun) {
    logger::log("turn_start", {{"model", "pro"}});
    EXPECT_FALSE(fs::exists(log_file()));
    write_code();
    zephra::user_options::reset_developer_mode_cache_for_tests();
    logger::log("turn_start", {{"model", "pro"}});
    EXPECT_FALSE(fs::exists(log_file()));
    EXPECT_FALSE(fs::exists(zephra::paths::ROOT() / "datas"));
}

TEST_F(AgentLog, SwitchOffNeverAsksForDeveloperMode) {
    logger::set_enable_switch_for_tests(false);
    logger::log("x");  // would cache "off" if it asked now
    write_code();
    EXPECT_TRUE(zephra::user_options::is_developer_mode());
    logger::log("x");
    EXPECT_FALSE(fs::exists(log_file()));
    logger::set_enable_switch_for_tests(true);
}

TEST_F(AgentLog, RecordLayout) {
    write_code();
    logger::log("turn_start", {{"model", "pro"}, {"msg_count", 3}});
    logger::log("step", "DEBUG", {{"step", 3}, {"text_len", 0}});
    logger::log("alone");
    logger::log("e1", "error");
    logger::log("e2", "Error");
    logger::log("w", "WARNING");
    logger::log("w2", "warn");
    logger::log("v", "verbose");
    logger::log("i", "info");
    logger::log("c", "CRITICAL");
    logger::log("flags", {{"ok", true}, {"bad", false}, {"empty", ""}, {"f", 2.5}, {"n", nullptr}});
    logger::log("", {{"x", 1}});
    logger::log("multi", {{"text", "line1\nline2"}, {"after", "y"}});
    logger::log("nested", {{"list", Json::array({1, "a"})}});

    const auto lines = text_lines(read_file(log_file()));
    const std::vector<std::string> expected = {
        "[INFO] " + std::string(60, '='),
        "[INFO] Session started at ",  // prefix only, checked below
        "[DEBUG] turn_start | model=pro | msg_count=3",
        "[DEBUG] step | step=3 | text_len=0",
        "[DEBUG] alone",
        "[ERROR] e1",
        "[ERROR] e2",
        "[WARNING] w",
        "[WARNING] w2",
        "[DEBUG] v",
        "[INFO] i",
        "[CRITICAL] c",
        "[DEBUG] flags | ok=True | bad=False | empty= | f=2.5 | n=None",
        "[DEBUG]  | x=1",
        "[DEBUG] multi | text=line1",
        "",
        "[DEBUG] nested | list=[1, \"a\"]",
    };
    ASSERT_EQ(lines.size(), expected.size()) << read_file(log_file());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i == 15) {
            EXPECT_EQ(lines[i], "line2 | after=y");
            continue;
        }
        if (i == 1) {
            EXPECT_TRUE(std::regex_match(
                lines[i], std::regex(kStamp + R"( \[INFO\] Session started at \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?)")))
                << lines[i];
            continue;
        }
        ASSERT_GT(lines[i].size(), 20u) << lines[i];
        EXPECT_TRUE(std::regex_match(lines[i].substr(0, 19), std::regex(kStamp))) << lines[i];
        EXPECT_EQ(lines[i].substr(20), expected[i]);
    }
}

TEST_F(AgentLog, EachProcessAppendsItsOwnHeaderToTheGlobalFile) {
    write_code();
    zephra::paths::set_current_user("a", std::string("U1"));
    logger::log("one");
    logger::reset_for_tests();  // next process
    zephra::paths::set_current_user("b", std::string("U2"));
    logger::log("two");
    const std::string text = read_file(log_file());
    const auto lines = text_lines(text);
    ASSERT_EQ(lines.size(), 6u) << text;
    EXPECT_NE(lines[2].find("[DEBUG] one"), std::string::npos);
    EXPECT_NE(lines[3].find(std::string(60, '=')), std::string::npos);
    EXPECT_NE(lines[5].find("[DEBUG] two"), std::string::npos);
    EXPECT_FALSE(fs::exists(zephra::paths::user_data_dir() / "agent.log"));
}

TEST_F(AgentLog, ConcurrentFirstCallsSetUpOnceAndLinesNeverMix) {
    write_code();
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 50; ++i) logger::log("evt", {{"thread", t}, {"i", i}, {"pad", std::string(100, 'p')}});
        });
    for (auto& th : threads) th.join();
    const auto lines = text_lines(read_file(log_file()));
    ASSERT_EQ(lines.size(), 2u + 400u);
    const std::regex record(kStamp + R"( \[DEBUG\] evt \| thread=\d \| i=\d+ \| pad=p{100})");
    for (std::size_t i = 2; i < lines.size(); ++i) EXPECT_TRUE(std::regex_match(lines[i], record)) << lines[i];
}

TEST_F(AgentLog, SetUpFailureReachesTheCallerAndIsRetried) {
    write_code();  // decides developer mode from the file first
    EXPECT_TRUE(zephra::user_options::is_developer_mode());
    fs::remove_all(zephra::paths::ROOT());
    write_file(zephra::paths::ROOT(), "a file where the data root should be");
    EXPECT_ANY_THROW(logger::log("first"));
    fs::remove(zephra::paths::ROOT());
    logger::log("second");
    const auto lines = text_lines(read_file(log_file()));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[2].find("[DEBUG] second"), std::string::npos);
}

// A data root another user could write before (left 0777 under umask 000):
// a link that user put at "agent.log" is never written through.
TEST_F(AgentLog, ALinkAnotherUserLeftAtTheLogIsNotWrittenThrough) {
    if (auto why = zephra::test::other_user_unavailable()) GTEST_SKIP() << *why;
    const fs::path home = zephra::paths::ROOT().parent_path();
    const fs::path victim = home / ".bashrc";
    write_file(victim, "export PATH\n");
    write_code();
    fs::permissions(home, fs::perms(0755));
    fs::permissions(zephra::paths::ROOT(), fs::perms::all);
    const std::string target = victim.string(), at = log_file().string();
    ASSERT_EQ(zephra::test::as_other_user([=] { return ::symlink(target.c_str(), at.c_str()) == 0 ? 0 : errno; }),
              "");
    EXPECT_THROW(logger::log("turn_start", {{"model", "pro"}}), std::runtime_error);
    logger::log("step");  // set up once: later records go nowhere
    EXPECT_EQ(read_file(victim), "export PATH\n");
    EXPECT_TRUE(fs::is_symlink(log_file()));
}
