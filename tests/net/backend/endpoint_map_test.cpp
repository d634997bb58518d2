#include "app/backend/endpoint_map.h"
#include "app/net/wire_settings.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

using namespace zephra;
using namespace zephra::test;
namespace em = zephra::backend::endpoint_map;

namespace {

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

const std::string kFallback = " but test_backend_url is empty \xE2\x80\x94 falling back to production";

struct EndpointMap : ::testing::Test {
    TempDir dir{"endpoint_map"};
    std::filesystem::path file() const { return dir / "endpoint_map.json"; }

    void SetUp() override { em::set_config_path_for_tests(file()); }
    void TearDown() override { em::set_config_path_for_tests(std::nullopt); }

    // Console lines printed by the first load.
    std::vector<std::string> load_lines() {
        ::testing::internal::CaptureStdout();
        (void)em::get_llm_base_url();
        return split_lines(::testing::internal::GetCapturedStdout());
    }
};

}  // namespace

TEST_F(EndpointMap, NoFileRoutesEverythingToProduction) {
    EXPECT_EQ(load_lines(), (std::vector<std::string>{
                                "[endpoint_map] llm=production  upload=production  test_backend_url=(none)"}));
    EXPECT_EQ(em::get_llm_base_url(), BUILD_CONFIG.llm_service_url);
    EXPECT_EQ(em::get_upload_base_url(), BUILD_CONFIG.api_base_url);
}

TEST_F(EndpointMap, FileContentsTable) {
    struct Case {
        const char* name;
        std::string content;
        em::Routing routing;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {"test word padded and in capitals, URL padded with trailing slashes",
         R"({"llm": "  TEST ", "test_backend_url": "  http://127.0.0.1:8001///  "})",
         {"test", "production", "http://127.0.0.1:8001"},
         {"[endpoint_map] llm=test  upload=production  test_backend_url=http://127.0.0.1:8001"}},
        {"upload test without a URL key",
         R"({"upload": "test"})",
         {"production", "production", ""},
         {"[endpoint_map] WARN upload=\"test\"" + kFallback,
          "[endpoint_map] llm=production  upload=production  test_backend_url=(none)"}},
        {"both test with an empty URL: the LLM warning first",
         R"({"llm": "test", "upload": "test", "test_backend_url": ""})",
         {"production", "production", ""},
         {"[endpoint_map] WARN llm=\"test\"" + kFallback, "[endpoint_map] WARN upload=\"test\"" + kFallback,
          "[endpoint_map] llm=production  upload=production  test_backend_url=(none)"}},
        {"unknown word", R"({"llm": "staging", "test_backend_url": "http://t"})",
         {"production", "production", "http://t"},
         {"[endpoint_map] llm=production  upload=production  test_backend_url=http://t"}},
        {"number and boolean targets", R"({"llm": 1, "upload": true})",
         {"production", "production", ""},
         {"[endpoint_map] llm=production  upload=production  test_backend_url=(none)"}},
        {"a number as the URL is taken as its text", R"({"llm": "test", "test_backend_url": 8001})",
         {"test", "production", "8001"},
         {"[endpoint_map] llm=test  upload=production  test_backend_url=8001"}},
        {"false as the URL is empty", R"({"upload": "test", "test_backend_url": false})",
         {"production", "production", ""},
         {"[endpoint_map] WARN upload=\"test\"" + kFallback,
          "[endpoint_map] llm=production  upload=production  test_backend_url=(none)"}},
        {"an array as the whole file", R"(["llm", "test"])",
         {"production", "production", ""},
         {"[endpoint_map] llm=production  upload=production  test_backend_url=(none)"}},
        {"a bare string as the whole file", R"("test")",
         {"production", "production", ""},
         {"[endpoint_map] llm=production  upload=production  test_backend_url=(none)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(file(), c.content);
        em::set_config_path_for_tests(file());
        EXPECT_EQ(load_lines(), c.lines);
        EXPECT_EQ(em::_routing(), c.routing);
        EXPECT_EQ(em::get_llm_base_url(),
                  c.routing.llm == "test" ? c.routing.test_backend_url : BUILD_CONFIG.llm_service_url);
        EXPECT_EQ(em::get_upload_base_url(),
                  c.routing.upload == "test" ? c.routing.test_backend_url : BUILD_CONFIG.api_base_url);
    }
}

TEST_F(EndpointMap, UnreadableFilesWarnOnceThenProduction) {
    const std::string summary = "[endpoint_map] llm=production  upload=production  test_backend_url=(none)";
    struct Case {
        const char* name;
        std::function<void()> make;
    };
    const std::vector<Case> cases = {
        {"invalid JSON", [&] { write_file(file(), "{\"llm\": \"test\","); }},
        {"not UTF-8", [&] { write_file(file(), "{\"llm\": \"t\xff\"}"); }},
        {"a directory of that name", [&] { std::filesystem::create_directories(file()); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(file());
        c.make();
        em::set_config_path_for_tests(file());
        const auto lines = load_lines();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0].rfind("[endpoint_map] WARN couldn't read " + file().string() + ": ", 0), 0u)
            << lines[0];
        EXPECT_GT(lines[0].size(), ("[endpoint_map] WARN couldn't read " + file().string() + ": ").size());
        EXPECT_EQ(lines[1], summary);
        EXPECT_EQ(em::_routing(), em::Routing{});
    }
}

TEST_F(EndpointMap, NormalizeWords) {
    EXPECT_EQ(em::_normalize(Json(" Test\t")), "test");
    EXPECT_EQ(em::_normalize(Json("PRODUCTION")), "production");
    EXPECT_EQ(em::_normalize(Json("prod")), "production");
    EXPECT_EQ(em::_normalize(Json(nullptr)), "production");
    EXPECT_EQ(em::_normalize(Json("x"), "test"), "test");
    EXPECT_EQ(em::_normalize(Json::array({"test"}), "test"), "test");
}

TEST_F(EndpointMap, CachedUntilReloadAndSummaryKeys) {
    write_file(file(), R"({"llm": "test", "test_backend_url": "http://a"})");
    (void)load_lines();
    write_file(file(), R"({"llm": "production", "upload": "test", "test_backend_url": "http://b/"})");
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(em::get_llm_base_url(), "http://a");  // the edit is not seen
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");

    ::testing::internal::CaptureStdout();
    em::Routing r = em::reload();
    EXPECT_EQ(split_lines(::testing::internal::GetCapturedStdout()),
              (std::vector<std::string>{"[endpoint_map] llm=production  upload=test  test_backend_url=http://b"}));
    EXPECT_EQ(r, (em::Routing{"production", "test", "http://b"}));

    Json s = em::routing_summary();
    std::vector<std::string> keys;
    for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"llm", "upload", "test_backend_url", "config_path", "llm_base_url",
                                              "upload_base_url"}));
    EXPECT_EQ(s["config_path"], file().string());
    EXPECT_EQ(s["upload_base_url"], "http://b");
    EXPECT_EQ(s["llm_base_url"], BUILD_CONFIG.llm_service_url);
}

TEST_F(EndpointMap, ConcurrentFirstCallersLoadOnce) {
    write_file(file(), R"({"upload": "test", "test_backend_url": "http://up"})");
    ::testing::internal::CaptureStdout();
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    std::vector<std::string> seen(8);
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            while (!go) std::this_thread::yield();
            seen[i] = em::get_upload_base_url();
        });
    }
    go = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(split_lines(::testing::internal::GetCapturedStdout()),
              (std::vector<std::string>{"[endpoint_map] llm=production  upload=test  test_backend_url=http://up"}));
    for (const auto& s : seen) EXPECT_EQ(s, "http://up");
}

TEST(EndpointMapLocation, BesideTheApplicationPackage) {
    em::set_config_path_for_tests(std::nullopt);
    const std::filesystem::path p = em::_config_path();
    EXPECT_EQ(p.filename(), "endpoint_map.json");
    EXPECT_TRUE(std::filesystem::is_directory(p.parent_path() / "app" / "backend")) << p;
}
