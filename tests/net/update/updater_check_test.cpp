#include <gtest/gtest.h>

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "app/update/updater.h"
#include "net/update/update_server.h"
#include "support/log_capture.h"

namespace up = zephra::update;
using zephra::Json;
using zephra::test::LogCapture;
using zephra::test::make_blob;
using zephra::test::UpdateServer;

namespace {

struct CheckFixture : ::testing::Test {
    UpdateServer server{make_blob(4096)};
    CheckFixture() { up::_set_update_base_url_for_tests(server.url() + "/"); }
    ~CheckFixture() override { up::_set_update_base_url_for_tests(std::nullopt); }

    void publish(const std::string& version, const std::string& minimum = "0.1.0") {
        Json j = Json::object();
        j["version"] = version;
        j["min_supported_version"] = minimum;
        j["sha256"] = server.sha256();
        j["download_url"] = "https://elsewhere.example/x.exe";
        j["size_bytes"] = 1;
        j["release_notes"] = "notes";
        server.edit([&](UpdateServer::Script& s) { s.manifest_body = j.dump(); });
    }
};

}  // namespace

TEST_F(CheckFixture, NewerReleaseIsPreparedWithCanonicalUrlAndProbedSize) {
    publish(up::APP_VERSION() == "99.0.0" ? "99.0.1" : "99.0.0");
    LogCapture logs;
    const up::UpdateDecision d = up::_run_check();
    EXPECT_EQ(d.action, "prompt");
    ASSERT_TRUE(d.manifest);
    EXPECT_EQ(d.manifest->download_url, server.installer_url());
    EXPECT_EQ(d.manifest->size_bytes, 4096);  // not the manifest's 1
    EXPECT_EQ(d.manifest->release_notes, "");
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);  // HEAD gave the size: no ranged GET
    EXPECT_EQ(seen[1].method, "HEAD");
    const auto lines = logs.texts("zephra.updater");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "probed installer size 4096 bytes for " + server.installer_url());
}

TEST_F(CheckFixture, ManualCheckOutcomes) {
    // Up to date: a manifest; force: below the minimum.
    publish(up::APP_VERSION());
    EXPECT_EQ(up::_run_check().action, "none");
    EXPECT_TRUE(up::_run_check().manifest);
    publish("99.0.0", "98.0.0");
    EXPECT_EQ(up::_run_check().action, "force");

    struct Case {
        int status;
        std::string body;
        std::string log_start;
    };
    const Case failures[] = {
        {302, "{}", "update check: HTTP 302 from " + server.url() + "/agent/download/latest/version.json"},
        {500, "{}", "update check: HTTP 500 from "},
        {200, "not json", "update check failed: "},
        {200, "[1]", "update check thread crashed: "},
        {200, "{\"version\": 3, \"sha256\": \"aa\"}", "update check thread crashed: "},
    };
    for (const Case& c : failures) {
        server.edit([&](UpdateServer::Script& s) {
            s.manifest_status = c.status;
            s.manifest_body = c.body;
        });
        LogCapture logs;
        EXPECT_EQ(up::_run_check(), up::UpdateDecision{}) << c.body;
        const auto lines = logs.texts("zephra.updater");
        ASSERT_FALSE(lines.empty()) << c.body;
        EXPECT_EQ(lines.front().rfind(c.log_start, 0), 0u) << lines.front();
    }
}

TEST_F(CheckFixture, EmptyArrayCountsAsNoReleaseButStillProbes) {
    server.edit([](UpdateServer::Script& s) { s.manifest_body = "[]"; });
    LogCapture logs;
    EXPECT_EQ(up::_run_check(), up::UpdateDecision{});
    EXPECT_EQ(server.requests().back().method, "HEAD");
    for (const auto& line : logs.lines()) EXPECT_NE(line.level, QtWarningMsg) << line.text;
}

TEST(UpdateCheck, UnreachableServerIsAFailedCheck) {
    up::_set_update_base_url_for_tests("http://127.0.0.1:9");
    LogCapture logs;
    EXPECT_EQ(up::_run_check(), up::UpdateDecision{});
    EXPECT_EQ(logs.texts("zephra.updater").at(0).rfind("update check failed: ", 0), 0u);
    up::_set_update_base_url_for_tests(std::nullopt);
}

// A build without an update server asks nobody: no request is attempted
// (a refused one would log "update check failed: ..."), the decision is
// ("none", no manifest), and one info line says why, once per check.
TEST(UpdateCheck, WithoutAnUpdateServerNothingIsAsked) {
    const std::string unset_bases[] = {"", " \t ", "/", " //"};
    for (const std::string& base : unset_bases) {
        up::_set_update_base_url_for_tests(base);
        LogCapture logs;
        EXPECT_EQ(up::_run_check(), up::UpdateDecision{}) << '"' << base << '"';
        EXPECT_EQ(logs.texts("zephra.updater"),
                  std::vector<std::string>{"updates are not checked: no update server is set"})
            << '"' << base << '"';
    }

    // The start-up check, on its own thread: the same single line.
    up::_set_update_base_url_for_tests("");
    LogCapture logs;
    std::promise<up::UpdateDecision> got;
    up::check_async([&](const up::UpdateDecision& d) { got.set_value(d); });
    EXPECT_EQ(got.get_future().get(), up::UpdateDecision{});
    std::vector<zephra::test::LogLine> lines;
    for (const auto& line : logs.lines())
        if (line.category == "zephra.updater") lines.push_back(line);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, QtInfoMsg);
    EXPECT_EQ(lines[0].text, "updates are not checked: no update server is set");
    up::_set_update_base_url_for_tests(std::nullopt);
}

// A server that answers the manifest request with a gibibyte of JSON, as
// fast as it is read, with and without a declared length: the check fails
// with the usual line once the reply passes the limit, long before the
// server has sent it all.
TEST(UpdateCheck, AHugeManifestFailsTheCheckWhileItArrives) {
    constexpr std::size_t kGiB = std::size_t(1) << 30;
    for (const bool declared : {false, true}) {
        httplib::Server srv;
        auto sent = std::make_shared<std::atomic<std::size_t>>(0);
        srv.Get("/agent/download/latest/version.json", [&, sent](const httplib::Request&, httplib::Response& res) {
            auto piece = std::make_shared<std::string>(std::string(1, '[') + std::string(65535, ' '));
            auto provide = [sent, piece](std::size_t offset, httplib::DataSink& sink) {
                const std::size_t n = std::min(piece->size(), kGiB - offset);
                if (!sink.write(piece->data(), n)) return false;
                *sent += n;
                if (offset + n >= kGiB) sink.done();
                return true;
            };
            if (declared)
                res.set_content_provider(kGiB, "application/json",
                                         [provide](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                             return provide(offset, sink);
                                         });
            else
                res.set_chunked_content_provider("application/json",
                                                 [provide](std::size_t offset, httplib::DataSink& sink) {
                                                     return provide(offset, sink);
                                                 });
        });
        const int port = srv.bind_to_any_port("127.0.0.1");
        ASSERT_GT(port, 0);
        std::thread serving([&] { srv.listen_after_bind(); });
        // Bound and listening already: a request waits in the backlog until
        // the server takes it.
        up::_set_update_base_url_for_tests("http://127.0.0.1:" + std::to_string(port) + "/");

        LogCapture logs;
        auto check = std::async(std::launch::async, [] { return up::_run_check(); });
        const bool ended = check.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
        srv.stop();
        serving.join();
        up::_set_update_base_url_for_tests(std::nullopt);
        ASSERT_TRUE(ended) << "the check did not end";
        EXPECT_EQ(check.get(), up::UpdateDecision{});
        const auto lines = logs.texts("zephra.updater");
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.front(), "update check failed: the manifest is larger than 65536 bytes") << declared;
        EXPECT_LT(sent->load(), kGiB / 16) << declared;
    }
}

TEST_F(CheckFixture, CallbackRunsOnceOnItsOwnThread) {
    publish("99.0.0");
    std::promise<std::pair<std::thread::id, std::string>> got;
    up::check_async([&](const up::UpdateDecision& d) { got.set_value({std::this_thread::get_id(), d.action}); });
    const auto [tid, action] = got.get_future().get();
    EXPECT_NE(tid, std::this_thread::get_id());
    EXPECT_EQ(action, "prompt");

    // A throwing callback is logged once and goes no further.
    std::promise<void> thrown;
    LogCapture logs;
    up::check_async([&](const up::UpdateDecision&) {
        thrown.set_value();
        throw std::runtime_error("boom");
    });
    thrown.get_future().get();
    auto raised = [&] {
        const auto t = logs.texts("zephra.updater");
        return !t.empty() && t.back().rfind("update check callback raised", 0) == 0;
    };
    for (int i = 0; i < 200 && !raised(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(logs.texts("zephra.updater").back(), "update check callback raised: boom");
}

TEST_F(CheckFixture, SizeProbeFallsBackToARangedGet) {
    const std::string url = server.installer_url();
    struct Case {
        int head_status;
        bool honour_range;
        bool unknown_total;
        int get_status;
        std::optional<std::int64_t> size;
    };
    const Case cases[] = {
        {403, true, false, 0, 4096},               // 206 bytes 0-0/4096: the total, not 1
        {405, false, false, 0, 4096},              // 200 with Content-Length
        {403, true, true, 0, std::nullopt},        // total "*"
        {403, true, false, 416, std::nullopt},     // range refused
        {0, true, false, 0, 4096},                 // HEAD enough
    };
    for (const Case& c : cases) {
        server.edit([&](UpdateServer::Script& s) {
            s.head_status = c.head_status;
            s.honour_range = c.honour_range;
            s.unknown_total = c.unknown_total;
            s.get_status = c.get_status;
        });
        server.forget_requests();
        EXPECT_EQ(up::probe_download_size(url), c.size) << c.head_status << c.unknown_total << c.get_status;
        const auto seen = server.requests();
        if (c.head_status) {
            ASSERT_EQ(seen.size(), 2u);
            EXPECT_EQ(seen[1].range, "bytes=0-0");
        } else {
            EXPECT_EQ(seen.size(), 1u);
        }
    }
    EXPECT_EQ(up::probe_download_size("   "), std::nullopt);
    // Redirect hops on loopback are followed.
    server.edit([](UpdateServer::Script& s) { s = UpdateServer::Script{}; });
    EXPECT_EQ(up::probe_download_size(server.url() + "/hop1"), 4096);
    // A hop to plain http elsewhere is not.
    EXPECT_EQ(up::probe_download_size(server.url() + "/away"), std::nullopt);
}
