#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "app/platform/link_launch.h"
#include "app/platform/platform.h"
#include "support/temp_home.h"

namespace zephra {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// A folder put alone on PATH holding a stub opener that appends each
// argument it gets to a log file.
class StubOpener {
public:
    explicit StubOpener(const std::string& name = "xdg-open", int exit_code = 0) : dir_("stub-bin") {
        log_ = dir_ / "opened.log";
        if (!name.empty()) add(name, exit_code);
        ::setenv("PATH", dir_.path().c_str(), 1);
        ::unsetenv("BROWSER");
    }
    void add(const std::string& name, int exit_code = 0) {
        const fs::path p = dir_ / name;
        test::write_file(p, "#!/bin/sh\nprintf '%s|%s\\n' \"${0##*/}\" \"$*\" >> '" + log_.string() +
                                "'\nexit " + std::to_string(exit_code) + "\n");
        fs::permissions(p, fs::perms::owner_all);
    }
    const fs::path& dir() const { return dir_.path(); }
    // Waits (bounded) for the opener to have written its line.
    std::string wait_log() const {
        for (int i = 0; i < 500; ++i) {
            std::string s = test::read_file(log_);
            if (!s.empty()) return s;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return {};
    }
    std::string log_now() const { return test::read_file(log_); }

private:
    TempDir dir_;
    fs::path log_;
};

TEST(NormalizeHttpUrl, Cases) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {"   ", ""},
        {"\"'\"", ""},
        {"  \"https://example.com/a b\"  ", "https://example.com/a b"},
        {" 'http://x.org' ", "http://x.org"},
        {"example.com/path", "https://example.com/path"},
        {"HTTPS://Example.COM", "HTTPS://Example.COM"},
        {"ftp://files.example.com", "https://ftp://files.example.com"},
        {"file:///etc/passwd", "https://file:///etc/passwd"},
    };
    for (const auto& c : cases) EXPECT_EQ(normalize_http_url(c.in), c.out) << "input: [" << c.in << "]";
}

TEST(LinkLaunch, BlankTextStartsNothing) {
    StubOpener stub;
    EXPECT_FALSE(link_launch("   "));
    EXPECT_FALSE(platform::open_default_browser(" \t "));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(stub.log_now(), "");
}

TEST(LinkLaunch, HandsNormalisedAddressToXdgOpenAsOneArgument) {
    StubOpener stub;
    stub.add("open");
    EXPECT_TRUE(link_launch(" example.com/a?b=1&c=$(id) "));
    EXPECT_EQ(stub.wait_log(), "xdg-open|https://example.com/a?b=1&c=$(id)\n");
}

// An opener that reports failure is a failure, not "opened"; nothing else
// is handed the address instead.
TEST(LinkLaunch, FailingOpenerIsAFailure) {
    StubOpener stub("xdg-open", 3);
    stub.add("open");
    EXPECT_FALSE(link_launch("https://example.com"));
    EXPECT_EQ(stub.wait_log(), "xdg-open|https://example.com\n");
    EXPECT_EQ(_format_open_result("https://example.com"),
              "Error: could not open URL in default browser: https://example.com");
}

// An opener still running after the check (it stays with the browser) counts
// as opened.
TEST(LinkLaunch, OpenerStillRunningCountsAsOpened) {
    StubOpener stub("");
    const fs::path p = stub.dir() / "xdg-open";
    test::write_file(p, "#!/bin/sh\nexec /bin/sleep 5\n");
    fs::permissions(p, fs::perms::owner_all);
    EXPECT_TRUE(link_launch("https://example.com"));
}

TEST(LinkLaunch, FallsBackToOpenThenBrowserVariable) {
    {
        StubOpener stub("open");
        EXPECT_TRUE(link_launch("https://a.example"));
        EXPECT_EQ(stub.wait_log(), "open|https://a.example\n");
    }
    StubOpener stub("");
    stub.add("mybrowser");
    ::setenv("BROWSER", "missing-browser:mybrowser --new-tab %s", 1);
    EXPECT_TRUE(link_launch("https://b.example"));
    EXPECT_EQ(stub.wait_log(), "mybrowser|--new-tab https://b.example\n");
}

TEST(LinkLaunch, FalseWhenNothingCanOpen) {
    StubOpener stub("");
    EXPECT_FALSE(link_launch("https://example.com"));
    EXPECT_EQ(_format_open_result("https://example.com"),
              "Error: could not open URL in default browser: https://example.com");
}

TEST(BrowserCommand, Interception) {
    struct Case {
        std::string command;
        std::optional<std::string> opened;  // nothing: the command runs normally
    } cases[] = {
        {"open https://example.com", "https://example.com"},
        {"xdg-open http://example.com/x", "http://example.com/x"},
        {"start \"\" https://example.com", "https://example.com"},
        {"start chrome https://example.com", "https://example.com"},
        {"open -a \"Google Chrome\" https://example.com", "https://example.com"},
        {"cd /d C:\\work && start https://example.com", "https://example.com"},
        {"cd a && cd b && open https://example.com", "https://example.com"},
        {"open https://a.com && open https://b.com", std::nullopt},
        {"ls && open https://example.com", std::nullopt},
        {"open file.txt", std::nullopt},
        {"echo https://example.com", std::nullopt},
        {"opener https://example.com", std::nullopt},
        {"firefox-esr https://example.com", "https://example.com"},
        // Only an opener with its options and one address is handed over;
        // anything more runs as the command it is.
        {"open https://example.com; rm -rf /tmp/x", std::nullopt},
        {"open https://example.com>out.txt", std::nullopt},
        {"open https://example.com|cat", std::nullopt},
        {"open https://example.com & touch x", std::nullopt},
        {"open https://example.com `id`", std::nullopt},
        {"open \"https://example.com/$(id)\"", std::nullopt},
        {"open -a Safari;touch x https://example.com", std::nullopt},
        {"open https://a.com https://b.com", std::nullopt},
        {"xdg-open https://example.com extra", std::nullopt},
        {"open https://example.com # note", std::nullopt},
        {"FOO=1 open https://example.com", std::nullopt},
        {"cd /tmp; touch x && open https://example.com", std::nullopt},
        {"cd /tmp extra && open https://example.com", std::nullopt},
        {"firefox --new-window https://example.com", "https://example.com"},
        {"start /min chrome https://example.com", "https://example.com"},
        {"open -a Safari \"https://example.com/?a=1&b=2\"", "https://example.com/?a=1&b=2"},
        {"cd \"/my folder\" && xdg-open https://example.com", "https://example.com"},
        {"open 'https://example.com'", "https://example.com"},
        {"&& open https://example.com", std::nullopt},
        {"cd && open https://example.com", std::nullopt},
        {"cd /tmp", std::nullopt},
        {"OPEN https://example.com", "https://example.com"},
        {"Start https://example.com", "https://example.com"},
        {"   ", std::nullopt},
    };
    for (const auto& c : cases) {
        StubOpener stub;
        const auto answer = try_handle_link_launch_command(c.command);
        if (!c.opened) {
            EXPECT_FALSE(answer.has_value()) << c.command;
            continue;
        }
        ASSERT_TRUE(answer.has_value()) << c.command;
        EXPECT_EQ(*answer, "Opened in system default web browser: " + *c.opened) << c.command;
        EXPECT_EQ(stub.wait_log(), "xdg-open|" + *c.opened + "\n") << c.command;
    }
}

TEST(BrowserCommand, PlatformFailureStillKeepsTheCommandFromRunning) {
    StubOpener stub("");
    const auto answer = try_handle_link_launch_command("xdg-open https://example.com");
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, "Error: could not open URL in default browser: https://example.com");
}

}  // namespace
}  // namespace zephra
