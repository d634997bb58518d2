#include <gtest/gtest.h>

#include "app/data/upgrade_choices.h"
#include "app/update/updater.h"
#include "support/log_capture.h"

namespace up = zephra::update;
using zephra::Json;
using zephra::test::LogCapture;

namespace {

std::vector<std::string> log_texts(const LogCapture& logs) { return logs.texts("zephra.updater"); }

Json manifest(const std::string& version, const Json& min, const Json& sha = "AbC123") {
    Json j = Json::object();
    j["version"] = version;
    j["min_supported_version"] = min;
    j["sha256"] = sha;
    return j;
}

}  // namespace

TEST(UpdaterVersions, ReadingAndComparing) {
    EXPECT_EQ(up::_version_tuple(" 1.02.3 "), std::make_tuple(1LL, 2LL, 3LL));
    EXPECT_EQ(up::_version_tuple("+1. 2 .-3"), std::make_tuple(1LL, 2LL, -3LL));
    for (const char* bad : {"1.2", "1.2.3.4", "1.2.3-beta", "1..3", "v1.2.3", ""})
        EXPECT_THROW(up::_version_tuple(bad), up::VersionFormatError) << bad;
    try {
        up::_version_tuple("1.2");
        FAIL();
    } catch (const up::VersionFormatError& e) {
        EXPECT_STREQ(e.what(), "version '1.2' is not X.Y.Z");
    }
    EXPECT_EQ(up::_compare("1.10.0", "1.9.0"), 1);
    EXPECT_EQ(up::_compare("1.4.0", "1.4.0"), 0);
    EXPECT_EQ(up::_compare("1.4.0", "2.0.0"), -1);
}

TEST(UpdaterDecision, Table) {
    struct Case {
        const char* name;
        std::string current;
        Json blob;
        std::string action;
        bool has_manifest;
    };
    Json other_platforms = Json::object({{"win-x64", "9.0.0"}, {"macos-arm64", "9.0.0"}});
    Json only_latest = Json::object({{"latest_version", "1.5.0"}, {"min_supported_version", "1.0.0"}, {"sha256", "aa"}});
    Json empty_version = only_latest;
    empty_version["version"] = "";
    const Case cases[] = {
        {"same", "1.4.0", manifest("1.4.0", "1.0.0"), "none", true},
        {"newer minor", "1.4.0", manifest("1.10.0", "1.0.0"), "prompt", true},
        {"below minimum", "1.4.0", manifest("1.5.0", "1.4.1"), "force", true},
        {"at minimum", "1.4.0", manifest("1.5.0", "1.4.0"), "prompt", true},
        {"up to date first", "1.4.0", manifest("1.3.0", "2.0.0"), "none", true},
        {"minimum above latest", "1.0.0", manifest("1.5.0", "2.0.0"), "force", true},
        {"minimum for others only", "1.4.0", manifest("1.5.0", other_platforms), "prompt", true},
        {"only latest_version", "1.4.0", only_latest, "prompt", true},
        {"empty version", "1.4.0", empty_version, "prompt", true},
        {"empty", "1.4.0", Json::object(), "none", false},
        {"no version", "1.4.0", Json::object({{"sha256", "aa"}}), "none", false},
        {"minimum missing", "1.4.0", manifest("1.5.0", nullptr), "none", false},
        {"minimum number", "1.4.0", manifest("1.5.0", 3), "none", false},
        {"sha missing here", "1.4.0", manifest("1.5.0", "1.0.0", Json::object({{"win-x64", "aa"}})), "none", false},
        {"sha blank", "1.4.0", manifest("1.5.0", "1.0.0", "  "), "none", false},
        {"two-part latest", "1.4.0", manifest("1.5", "1.0.0"), "none", false},
        {"v latest", "1.4.0", manifest("v1.5.0", "1.0.0"), "none", false},
        {"bad running", "dev", manifest("1.5.0", "1.0.0"), "none", false},
    };
    for (const Case& c : cases) {
        const auto d = up::decide(c.current, c.blob);
        EXPECT_EQ(d.action, c.action) << c.name;
        EXPECT_EQ(d.manifest.has_value(), c.has_manifest) << c.name;
    }
    EXPECT_EQ(up::decide("1.0.0", std::nullopt), up::UpdateDecision{});
}

TEST(UpdaterDecision, ManifestFields) {
    Json blob = manifest("  1.5.0 ", "1.0.0", " DEADbeef ");
    blob["build"] = "42";
    blob["download_url"] = "https://x/agent/download/latest/a.exe";
    blob["size_bytes"] = 5000000000LL;
    const auto d = up::decide("1.4.0", blob);
    ASSERT_TRUE(d.manifest);
    EXPECT_EQ(d.manifest->version, "1.5.0");
    EXPECT_EQ(d.manifest->latest_version(), "1.5.0");
    EXPECT_EQ(d.manifest->build, 42);
    EXPECT_EQ(d.manifest->sha256, "DEADbeef");
    EXPECT_EQ(d.manifest->size_bytes, 5000000000LL);  // above 2 GiB
    EXPECT_EQ(d.manifest->download_url, "https://x/agent/download/latest/a.exe");

    blob.erase("build");
    blob["size_bytes"] = 0;
    EXPECT_EQ(up::decide("1.4.0", blob).manifest->build, 0);
    EXPECT_EQ(up::decide("1.4.0", blob).manifest->size_bytes, 0);
    blob["build"] = 7.9;
    EXPECT_EQ(up::decide("1.4.0", blob).manifest->build, 7);
}

TEST(UpdaterDecision, WarningsNameTheProblem) {
    LogCapture logs;
    Json bad_build = manifest("1.5.0", "1.0.0");
    bad_build["build"] = "abc";
    EXPECT_EQ(up::decide("1.4.0", bad_build), up::UpdateDecision{});
    up::decide("1.4.0", manifest("1.5.0", "1.0.0", Json::object({{"win-x64", "aa"}})));
    up::decide("1.4.0", manifest("1.5.0", Json::array()));
    up::decide("1.4.0", manifest("1.5", "1.0.0"));
    up::decide("1.4.0", manifest("1.5.0", Json::object({{"win-x64", "1.0.0"}})));
    const auto t = log_texts(logs);
    const std::string pid = up::_current_platform_id();
    ASSERT_EQ(t.size(), 7u);  // the last decision logs its default and nothing else
    EXPECT_EQ(t[0].rfind("malformed update manifest: ", 0), 0u);
    EXPECT_EQ(t[1], "sha256 has no entry for " + pid);
    EXPECT_EQ(t[2], "update manifest missing sha256 for this platform");
    EXPECT_EQ(t[3], "min_supported_version must be a string or object, got array");
    EXPECT_EQ(t[4], "update manifest missing min_supported_version");
    EXPECT_EQ(t[5], "version comparison failed: version '1.5' is not X.Y.Z");
    EXPECT_EQ(t[6], "min_supported_version has no entry for " + pid + "; using default 0.0.0");
}

TEST(UpdaterDecision, ShouldPrompt) {
    up::_set_installer_launch_supported_for_tests(true);
    Json blob = manifest("1.5.0", "1.0.0");
    const auto prompt = up::decide("1.4.0", blob);
    const auto force = up::decide("0.9.0", blob);
    ASSERT_EQ(prompt.action, "prompt");
    ASSERT_EQ(force.action, "force");
    EXPECT_TRUE(up::should_prompt(prompt));
    zephra::upgrade_choices::mark_skipped("1.5.0");
    EXPECT_FALSE(up::should_prompt(prompt));
    EXPECT_TRUE(up::should_prompt(force));  // a skip never holds back a forced update
    EXPECT_FALSE(up::should_prompt(up::decide("1.5.0", blob)));
    EXPECT_FALSE(up::should_prompt(up::UpdateDecision{"prompt", std::nullopt}));

    // Where no installer can be launched, nothing is offered or forced.
    up::_set_installer_launch_supported_for_tests(false);
    EXPECT_FALSE(up::should_prompt(force));
    zephra::upgrade_choices::clear_all();
    EXPECT_FALSE(up::should_prompt(prompt));
    up::_set_installer_launch_supported_for_tests(std::nullopt);
    EXPECT_FALSE(up::installer_launch_supported());  // this is Linux
}

TEST(UpdaterCheck, SizeFromHeaders) {
    auto reply = [](std::vector<std::pair<std::string, std::string>> h) {
        zephra::HttpReply r;
        r.headers = std::move(h);
        return r;
    };
    EXPECT_EQ(up::_size_from_headers(reply({{"content-length", " 1234 "}})), 1234);
    EXPECT_EQ(up::_size_from_headers(reply({{"content-range", "bytes 0-0/5000000000"}, {"content-length", "1"}})),
              5000000000LL);
    EXPECT_EQ(up::_size_from_headers(reply({{"content-range", "bytes 0-0/*"}, {"content-length", "1"}})), std::nullopt);
    EXPECT_EQ(up::_size_from_headers(reply({{"content-range", "bytes */0"}})), std::nullopt);
    EXPECT_EQ(up::_size_from_headers(reply({{"content-length", "0"}})), std::nullopt);
    EXPECT_EQ(up::_size_from_headers(reply({{"content-length", "abc"}})), std::nullopt);
    EXPECT_EQ(up::_size_from_headers(reply({})), std::nullopt);
}

TEST(UpdaterCheck, ProxyRule) {
    for (const char* local : {"http://LOCALHOST:8/x", "http://127.0.0.1/", "http://0.0.0.0:1", "http://[::1]:9/",
                              "file:///tmp/x"})
        EXPECT_FALSE(up::_trust_env_for(local)) << local;
    for (const char* remote : {"https://updates.example.com/x", "http://10.0.0.2/", "http://[::1"})
        EXPECT_TRUE(up::_trust_env_for(remote)) << remote;
}
