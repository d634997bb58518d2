// A sign-in whose tokens the system keyring does not take (its collection
// locked with an unlock prompt nobody answers, or a keyring that does not
// answer at all): the sign-in waits a bounded time, then goes on with the
// tokens kept for this run only, and the user is told once that it will not
// be remembered. Against a private session bus and GNOME Keyring.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

#include "app/account/auth.h"
#include "app/account/auth_internal.h"
#include "app/data/paths.h"
#include "app/platform/credential_native_stores.h"
#include "app/platform/credential_store.h"
#include "keyring_peer.h"
#include "unit/account/auth_test_util.h"

namespace zephra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class LockedKeyringSignIn : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::KeyringPeer::available()) GTEST_SKIP() << "dbus-daemon, dbus-send or gnome-keyring-daemon not installed";
        ASSERT_EQ(peer_.start(), "");
        env_ = std::make_unique<test::AuthEnv>();
        // The keyring's own calls may take longer than the sign-in waits.
        platform::set_secret_service_time_limit_for_tests(5s);
        std::shared_ptr<platform::CredentialStore> store = platform::make_secret_service_store();
        ASSERT_TRUE(store) << "the keyring does not answer on the private bus";
        auth::set_credential_store_for_tests(store);
        auth::set_credential_wait_limit_for_tests(1500ms);
        auth::auth_hooks().session_not_remembered = [this] { ++told_; };
    }
    void TearDown() override {
        peer_.thaw();
        env_.reset();
        auth::set_credential_wait_limit_for_tests(std::nullopt);
        platform::set_secret_service_time_limit_for_tests(20s);
    }

    // One sign-in's save, bounded by the test.
    bool sign_in(const std::string& refresh_token) {
        auto done = std::async(std::launch::async, [refresh_token] {
            auth::_activate_and_save("alice", "u-1", "tok-alice", refresh_token, 1'900'000'000);
        });
        return done.wait_for(60s) == std::future_status::ready;
    }

    void expect_kept_for_this_run_only(const std::string& refresh_token) {
        EXPECT_FALSE(fs::exists(paths::SESSION_FILE()));  // the next start will not know it
        const Json s = auth::_read_session();
        EXPECT_EQ(s.value("username", ""), "alice");
        EXPECT_EQ(s.value("access_token", ""), "tok-alice");
        EXPECT_EQ(s.value("refresh_token", ""), refresh_token);
        EXPECT_EQ(auth::get_access_token(), "tok-alice");
    }

    test::KeyringPeer peer_;
    std::unique_ptr<test::AuthEnv> env_;
    std::atomic<int> told_{0};
};

TEST_F(LockedKeyringSignIn, ALockedCollectionKeepsTheSignInForThisRunAndSaysSoOnce) {
    ASSERT_TRUE(peer_.lock_default_collection());
    ASSERT_TRUE(sign_in("refresh-1")) << "the sign-in did not end";
    EXPECT_EQ(told_.load(), 1);
    expect_kept_for_this_run_only("refresh-1");

    // A refresh that cannot save either keeps its new tokens, without a
    // second message.
    ASSERT_TRUE(sign_in("refresh-2"));
    EXPECT_EQ(told_.load(), 1);
    expect_kept_for_this_run_only("refresh-2");

    auth::logout();
    EXPECT_TRUE(auth::_read_session().empty());
}

TEST_F(LockedKeyringSignIn, AKeyringThatDoesNotAnswerHoldsTheSignInOnlyForTheWaitLimit) {
    peer_.freeze();
    ASSERT_TRUE(sign_in("refresh-1")) << "the sign-in did not end";
    EXPECT_EQ(told_.load(), 1);
    expect_kept_for_this_run_only("refresh-1");
}

}  // namespace
}  // namespace zephra
