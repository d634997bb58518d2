#include "ovik_fixture.h"

#include "app/data/paths.h"
#include "app/diag/span_clock.h"
#include "app/data/user_options.h"
#include "support/temp_home.h"

#include <filesystem>

using namespace zephra;
using namespace zephra::backend;
using namespace zephra::test;

namespace {

struct UserMemory : OvikFixture {};

}  // namespace

TEST(OvikRecords, DefaultsEqualityAndFreshInfoObjects) {
    UserInfo u("u1");
    EXPECT_EQ(u.username, "");
    EXPECT_EQ(u.email, "");
    EXPECT_EQ(u.avatar, "");
    EXPECT_FALSE(u.is_internal);
    EXPECT_EQ(u.user_id(), "u1");

    VideoInfo a("v1"), b("v2");
    a.info["k"] = 1;
    EXPECT_TRUE(b.info.is_object());
    EXPECT_TRUE(b.info.empty());

    SearchResult s;
    EXPECT_EQ(s.index, 0);
    EXPECT_EQ(s.source + s.url + s.title + s.snippet, "");

    EXPECT_EQ(MemoryEntry("p", "t", "d", "b", "c", "u"), MemoryEntry("p", "t", "d", "b", "c", "u"));
    EXPECT_NE(MemoryEntry("p", "t"), MemoryEntry("p", "t", "d"));
    static_assert(!std::is_default_constructible_v<MemoryUpdateResult>);
    static_assert(!std::is_constructible_v<MemoryUpdateResult, bool>);
    static_assert(!std::is_constructible_v<MemoryEntry, std::string>);
    static_assert(!std::is_constructible_v<MemoryEntrySummary, std::string>);
}

TEST(OvikPaths, PrefixAndSlashes) {
    EXPECT_EQ(_path("user"), "/api/v1/user");
    EXPECT_EQ(_path("///memory"), "/api/v1/memory");
    EXPECT_EQ(_path("//memory/list"), "/api/v1/memory/list");
    EXPECT_EQ(_path("memory/"), "/api/v1/memory/");
    EXPECT_EQ(_path(""), "/api/v1/");
}

TEST_F(UserMemory, UserReplyReading) {
    struct Case {
        Json data;
        std::string id, username;
        bool internal;
    } cases[] = {
        {{{"user_id", "u1"}}, "u1", "", false},
        {{{"id", ""}, {"user_id", 7}}, "7", "", false},
        {{{"id", "a"}, {"user_id", "b"}, {"username", "ann"}}, "a", "ann", false},
        {{{"id", "x"}, {"is_internal", "false"}}, "x", "", true},
        {{{"id", "x"}, {"is_internal", 0}}, "x", "", false},
    };
    std::vector<Reply> replies;
    for (const auto& c : cases) replies.push_back(Reply::envelope(c.data));
    fake.on("GET", "/api/v1/user", replies);
    fake.start();
    for (const auto& c : cases) {
        UserInfo u = get_user();
        EXPECT_EQ(u.id, c.id) << c.data.dump();
        EXPECT_EQ(u.username, c.username);
        EXPECT_EQ(u.email, "");
        EXPECT_EQ(u.is_internal, c.internal) << c.data.dump();
    }
    const Recorded r = fake.requests().front();
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.path, "/api/v1/user");
    EXPECT_TRUE(r.query.empty());
    EXPECT_EQ(r.header("authorization"), "Bearer tok-1");
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_TRUE(r.body.empty());
}

TEST_F(UserMemory, UserReplyThatIsNoObject) {
    fake.on("GET", "/api/v1/user", {Reply::envelope(nullptr), Reply::envelope(Json::array({1})), Reply::envelope("u")});
    fake.start();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(runtime_error_of([] { get_user(); }), "invalid user response");
}

TEST_F(UserMemory, EngineFailuresBecomeRuntimeErrorsWithTheSameText) {
    fake.on("GET", "/api/v1/user", {Reply::with_status(401)});
    fake.on("POST", "/api/v1/memory/list", {Reply::with_status(401)});
    fake.on("POST", "/api/v1/memory/read", {Reply::with_status(401)});
    fake.on("POST", "/api/v1/memory/update", {Reply::with_status(401)});
    fake.on("DELETE", "/api/v1/memory", {Reply::with_status(401)});
    fake.start();
    const std::function<void()> calls[] = {
        [] { get_user(); },
        [] { memory_list(); },
        [] { memory_read("p", "t"); },
        [] { memory_update("p", "t", "d", "o", "n"); },
        [] { memory_delete("p", "t"); },
    };
    for (const auto& call : calls) EXPECT_EQ(runtime_error_of(call, true), "401 error");
}

TEST_F(UserMemory, MemoryListBodiesAndEntries) {
    fake.on("POST", "/api/v1/memory/list",
            {Reply::envelope({{"entries", Json::array({Json{{"platform", "web"}, {"topic", "login"},
                                                            {"short_description", "how"}},
                                                       Json{{"platform", nullptr}, {"topic", 5}}})}}),
             Reply::envelope({{"entries", nullptr}}), Reply::envelope(Json::object()), Reply::envelope(nullptr)});
    fake.start();
    auto first = memory_list("web");
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0], MemoryEntrySummary("web", "login", "how"));
    EXPECT_EQ(first[1], MemoryEntrySummary("", "5", ""));
    EXPECT_TRUE(memory_list().empty());
    EXPECT_TRUE(memory_list("").empty());
    EXPECT_TRUE(memory_list(std::nullopt).empty());
    auto reqs = fake.requests();
    ASSERT_EQ(reqs.size(), 4u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].path, "/api/v1/memory/list");
    EXPECT_EQ(sent(reqs[0]).dump(), R"({"platform":"web"})");
    EXPECT_EQ(sent(reqs[1]).dump(), "{}");
    EXPECT_EQ(sent(reqs[2]).dump(), "{}");
}

TEST_F(UserMemory, MemoryListWithAnEntryThatIsNoObjectFailsWhole) {
    fake.on("POST", "/api/v1/memory/list",
            {Reply::envelope({{"entries", Json::array({Json{{"platform", "a"}, {"topic", "b"}}, "text"})}}),
             Reply::envelope({{"entries", "abc"}})});
    fake.start();
    EXPECT_EQ(runtime_error_of([] { memory_list(); }), "invalid memory list response");
    EXPECT_EQ(runtime_error_of([] { memory_list(); }), "invalid memory list response");
}

TEST_F(UserMemory, MemoryListWritesItsTimingEvents) {
    const char* secret = "aaaaaaaaaaaaa-bbbbbbbbbbbb-cccccccccccc-dddddddddddd";
    user_options::set_developer_secret_for_tests(secret);
    write_file(paths::SETTINGS_FILE(), std::string("{\"developer_code\": \"") + secret + "\"}");
    user_options::reset_developer_mode_cache_for_tests();
    auto path = span_clock().start("turn");
    ASSERT_TRUE(path.has_value());

    fake.on("POST", "/api/v1/memory/list",
            {Reply::envelope({{"entries", Json::array({Json{{"platform", "a"}, {"topic", "b"}}})}}),
             Reply::with_status(404)});
    fake.start();
    memory_list();
    runtime_error_of([] { memory_list("web"); });
    span_clock().end();
    const std::string log = read_file(*path);
    const auto at = [&](const std::string& s) { return log.find(s); };
    ASSERT_NE(at("memory_list_start"), std::string::npos) << log;
    EXPECT_NE(at("platform=all"), std::string::npos) << log;
    EXPECT_NE(at("entries=1"), std::string::npos) << log;
    EXPECT_NE(at("platform=web"), std::string::npos) << log;
    EXPECT_NE(at("error=404 error"), std::string::npos) << log;
    EXPECT_LT(at("platform=all"), at("entries=1"));
    EXPECT_LT(at("platform=web"), at("error=404 error"));
}

TEST_F(UserMemory, MemoryRead) {
    fake.on("POST", "/api/v1/memory/read",
            {Reply::envelope({{"found", true}}),
             Reply::envelope({{"found", 1},
                              {"platform", "web2"},
                              {"topic", "t2"},
                              {"short_description", "sd"},
                              {"body", "b"},
                              {"created_at", "c"},
                              {"updated_at", "u"}}),
             Reply::envelope({{"found", false}, {"body", "x"}}), Reply::envelope(nullptr),
             Reply::envelope(Json::array())});
    fake.start();
    auto e = memory_read("web", "login");
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(*e, MemoryEntry("web", "login"));
    e = memory_read("web", "login");
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(*e, MemoryEntry("web2", "t2", "sd", "b", "c", "u"));
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(memory_read("web", "login").has_value());
    const Recorded r = fake.requests().front();
    EXPECT_EQ(r.path, "/api/v1/memory/read");
    EXPECT_EQ(sent(r).dump(), R"({"platform":"web","topic":"login"})");
}

TEST_F(UserMemory, MemoryUpdate) {
    fake.on("POST", "/api/v1/memory/update",
            {Reply::envelope(nullptr), Reply::envelope(Json::object()),
             Reply::envelope({{"ok", true}, {"message", "saved"}})});
    fake.start();
    EXPECT_EQ(memory_update("p", "t", "", " old ", "new"), MemoryUpdateResult(false, "Error: empty response from backend."));
    EXPECT_EQ(memory_update("p", "t", "d", "o", "n"), MemoryUpdateResult(false, ""));
    EXPECT_EQ(memory_update("p", "t", "d", "o", "n"), MemoryUpdateResult(true, "saved"));
    EXPECT_EQ(sent(fake.requests().front()).dump(),
              R"({"platform":"p","topic":"t","short_description":"","memory_old_string":" old ","memory_new_string":"new"})");
}

TEST_F(UserMemory, MemoryDeleteCarriesAJsonBody) {
    fake.on("DELETE", "/api/v1/memory",
            {Reply::envelope(true), Reply::envelope({{"ok", 1}}), Reply::envelope({{"ok", 0}})});
    fake.start();
    EXPECT_FALSE(memory_delete("p", "t"));
    EXPECT_TRUE(memory_delete("p", "t"));
    EXPECT_FALSE(memory_delete("p", "t"));
    const Recorded r = fake.requests().front();
    EXPECT_EQ(r.method, "DELETE");
    EXPECT_EQ(r.path, "/api/v1/memory");
    EXPECT_EQ(sent(r).dump(), R"({"platform":"p","topic":"t"})");
}
