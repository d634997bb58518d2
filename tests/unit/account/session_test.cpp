// The saved session: file without tokens, tokens in the credential store,
// migration of older files, patch, logout, write failures.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "app/account/auth_internal.h"

#include "support/log_capture.h"
#include "support/temp_home.h"
#include "unit/account/auth_test_util.h"

namespace zephra::auth {
namespace {

using test::make_jwt;
using test::read_file;
using test::write_file;

Json file_json() { return Json::parse(read_file(paths::SESSION_FILE())); }

TEST(AuthSession, ActivateAndSaveKeepsTokensOutOfTheFile) {
    test::AuthEnv env;
    const std::string tok = make_jwt({{"sub", "u1"}});
    _activate_and_save("Ann", "u1", "  " + tok + " ", " rt-1 ", 1'800'003'600);

    EXPECT_EQ(read_file(paths::SESSION_FILE()),
              "{\n  \"username\": \"Ann\",\n  \"user_id\": \"u1\",\n  \"expires_at\": 1800003600\n}");
    EXPECT_EQ(env.stored_tokens(), Json({{"access_token", tok}, {"refresh_token", "rt-1"}}));
    EXPECT_EQ(get_access_token(), tok);
    EXPECT_TRUE(is_logged_in());
    EXPECT_EQ(paths::current_user_id(), "u1");
    EXPECT_TRUE(std::filesystem::is_directory(paths::ROOT() / "datas" / "u1"));
    EXPECT_EQ(env.mcp_starts, 1);

    const Json s = _read_session();
    EXPECT_EQ(s, Json({{"username", "Ann"}, {"user_id", "u1"}, {"access_token", tok}, {"refresh_token", "rt-1"},
                       {"expires_at", 1800003600}}));
}

TEST(AuthSession, FileOfAnEarlierVersionIsMigrated) {
    test::AuthEnv env;
    const std::string tok = make_jwt({{"sub", "u1"}});
    write_file(paths::SESSION_FILE(), Json({{"username", "Ann"}, {"user_id", "u1"}, {"access_token", tok},
                                            {"refresh_token", "rt"}, {"expires_at", 5}})
                                          .dump(2));
    const Json s = _read_session();
    EXPECT_EQ(s.value("access_token", ""), tok);
    EXPECT_EQ(s.value("refresh_token", ""), "rt");
    const std::string text = read_file(paths::SESSION_FILE());
    EXPECT_EQ(text.find("access_token"), std::string::npos);
    EXPECT_EQ(text.find("refresh_token"), std::string::npos);
    EXPECT_EQ(file_json(), Json({{"username", "Ann"}, {"user_id", "u1"}, {"expires_at", 5}}));
    EXPECT_EQ(env.stored_tokens(), Json({{"access_token", tok}, {"refresh_token", "rt"}}));
    EXPECT_EQ(_read_session(), s);
}

// A store that refuses every write.
struct RefusingStore final : platform::CredentialStore {
    std::string kind() const override { return "refusing"; }
    std::optional<std::string> read(const std::string&, const std::string&) override { return std::nullopt; }
    void write(const std::string&, const std::string&, const std::string&) override {
        throw platform::CredentialStoreError("store locked");
    }
    void remove(const std::string&, const std::string&) override {}
};

TEST(AuthSession, MigrationKeepsTokensInFileWhenStoreRefuses) {
    test::AuthEnv env;
    set_credential_store_for_tests(std::make_shared<RefusingStore>());
    const Json old = {{"username", "Ann"}, {"user_id", "u1"}, {"access_token", "a.b.c"}, {"refresh_token", "rt"}};
    write_file(paths::SESSION_FILE(), old.dump(2));
    EXPECT_EQ(_read_session().value("refresh_token", ""), "rt");
    EXPECT_EQ(file_json(), old);  // nothing lost
}

TEST(AuthSession, WriteFailureKeepsSessionInMemoryOnly) {
    test::AuthEnv env;
    set_credential_store_for_tests(std::make_shared<RefusingStore>());
    testing::internal::CaptureStdout();
    _activate_and_save("Ann", "u1", "a.b.c", "rt");
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "[auth] could not write session file: store locked\n");
    EXPECT_FALSE(std::filesystem::exists(paths::SESSION_FILE()));
    EXPECT_EQ(get_access_token(), "a.b.c");
    EXPECT_TRUE(is_logged_in());
}

// A store whose calls wait for a gate, as a keyring raising a prompt nobody
// answers.
struct GatedStore final : platform::CredentialStore {
    std::shared_ptr<platform::CredentialStore> inner;
    std::shared_future<void> gate;
    std::atomic<bool> entered{false};

    std::string kind() const override { return "gated"; }
    std::optional<std::string> read(const std::string& s, const std::string& a) override { return inner->read(s, a); }
    void write(const std::string& s, const std::string& a, const std::string& v) override {
        entered = true;
        gate.wait();
        inner->write(s, a, v);
    }
    void remove(const std::string& s, const std::string& a) override {
        entered = true;
        gate.wait();
        inner->remove(s, a);
    }
};

// True once the session lock can be taken (the holder let go) within a
// bounded wait, while the store is still stuck in its call.
bool session_lock_frees_up() {
    for (int i = 0; i < 1000; ++i) {
        if (auth::detail::session_mutex().try_lock()) {
            auth::detail::session_mutex().unlock();
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

void wait_for(const std::atomic<bool>& flag) {
    for (int i = 0; i < 1000 && !flag; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

TEST(AuthSession, KeyringCallsRunOutsideTheSessionLockAndLogoutNeverWaits) {
    test::AuthEnv env;
    // A sign-in whose token write hangs holds no session lock meanwhile.
    {
        std::promise<void> open_gate;
        auto store = std::make_shared<GatedStore>();
        store->inner = env.store;
        store->gate = open_gate.get_future().share();
        set_credential_store_for_tests(store);
        auto signing_in = std::async(std::launch::async, [] { _activate_and_save("Ann", "u1", "a.b.c", "rt"); });
        wait_for(store->entered);
        EXPECT_TRUE(store->entered.load());
        EXPECT_TRUE(session_lock_frees_up());
        open_gate.set_value();
        signing_in.get();
        EXPECT_EQ(env.stored_tokens(), Json({{"access_token", "a.b.c"}, {"refresh_token", "rt"}}));
    }
    // Logout returns although the store's removal cannot finish yet.
    std::promise<void> open_gate;
    auto store = std::make_shared<GatedStore>();
    store->inner = env.store;
    store->gate = open_gate.get_future().share();
    set_credential_store_for_tests(store);
    logout();
    EXPECT_FALSE(is_logged_in());
    EXPECT_EQ(get_access_token(), "");
    EXPECT_FALSE(std::filesystem::exists(paths::SESSION_FILE()));
    wait_for(store->entered);
    EXPECT_TRUE(store->entered.load());
    EXPECT_TRUE(session_lock_frees_up());
    open_gate.set_value();
    EXPECT_EQ(env.stored_tokens(), std::nullopt);  // the removal ran after the write
}

TEST(AuthSession, PatchRewritesIdentityOnly) {
    test::AuthEnv env;
    _patch_session_identity("x", "y");  // no session: nothing happens
    EXPECT_FALSE(std::filesystem::exists(paths::SESSION_FILE()));
    _activate_and_save("Ann", "S", "a.b.c", "rt", 77);
    _patch_session_identity("Bob", "B");
    EXPECT_EQ(file_json(), Json({{"username", "Bob"}, {"user_id", "B"}, {"expires_at", 77}}));
    EXPECT_EQ(env.stored_tokens(), Json({{"access_token", "a.b.c"}, {"refresh_token", "rt"}}));
}

TEST(AuthSession, LogoutLeavesNeitherFileNorCredential) {
    test::AuthEnv env;
    logout();  // nothing saved: fine
    _activate_and_save("Ann", "u1", "a.b.c", "rt");
    logout();
    EXPECT_FALSE(std::filesystem::exists(paths::SESSION_FILE()));
    EXPECT_EQ(env.stored_tokens(), std::nullopt);
    EXPECT_EQ(get_access_token(), "");
    EXPECT_FALSE(is_logged_in());
    EXPECT_EQ(env.mcp_stops, 2);
}

TEST(AuthSession, UnusableFilesReadAsEmpty) {
    test::AuthEnv env;
    for (const char* body : {"", "[1,2]", "{not json", "\"text\""}) {
        write_file(paths::SESSION_FILE(), body);
        EXPECT_EQ(_read_session(), Json::object()) << body;
        EXPECT_FALSE(load_session()) << body;
        EXPECT_EQ(read_file(paths::SESSION_FILE()), body);  // untouched
    }
    write_file(paths::SESSION_FILE(), R"({"username": "Ann"})");
    EXPECT_FALSE(load_session());
    EXPECT_EQ(read_file(paths::SESSION_FILE()), R"({"username": "Ann"})");
}

TEST(AuthSession, ExpiredJwtWithoutRefreshTokenNeedsBrowserLogin) {
    test::AuthEnv env;
    test::LogCapture logs;
    // Any provider request would fail the test: the issuer is a closed port.
    _activate_and_save("Ann", "u1", make_jwt({{"sub", "u1"}, {"exp", env.now - 1}}));
    paths::clear_current_user();
    EXPECT_FALSE(load_session());
    const auto lines = logs.texts("app.auth");
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "[auth] session JWT expired and no refresh_token — need browser re-login"),
              lines.end());
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l == "[auth] ready to refresh token"; }),
              0);
}

TEST(AuthSession, ValidSessionIsRestoredAtStart) {
    test::AuthEnv env;
    const std::string tok = make_jwt({{"sub", "u1"}, {"preferred_username", "Ann"}, {"exp", env.now + 3600}});
    _activate_and_save("Ann", "u1", tok, "rt");
    auth::reset_for_tests();
    paths::clear_current_user();
    ASSERT_TRUE(load_session());
    EXPECT_EQ(get_access_token(), tok);
    EXPECT_EQ(paths::current_user_id(), "u1");
    EXPECT_EQ(paths::current_username(), "Ann");
}

}  // namespace
}  // namespace zephra::auth
