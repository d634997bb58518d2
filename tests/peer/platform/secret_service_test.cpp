// The credential store against a real Secret Service: a private session bus
// with GNOME Keyring's secrets component on it, unlocked for the test.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "app/platform/credential_native_stores.h"
#include "app/platform/credential_store.h"
#include "keyring_peer.h"
#include "support/temp_home.h"

namespace zephra::platform {
namespace {

namespace fs = std::filesystem;

class SecretServicePeer : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::KeyringPeer::available()) GTEST_SKIP() << "dbus-daemon, dbus-send or gnome-keyring-daemon not installed";
        const std::string failure = peer_.start();
        ASSERT_EQ(failure, "");
        store_ = make_secret_service_store();
        ASSERT_TRUE(store_) << "the keyring does not answer on the private bus";
    }

    test::KeyringPeer peer_;
    std::unique_ptr<CredentialStore> store_;
};

TEST_F(SecretServicePeer, WriteReadReplaceRemove) {
    EXPECT_FALSE(store_->read("Zephra", "acct").has_value());
    store_->write("Zephra", "acct", "first");
    store_->write("Zephra", "acct", "second");
    store_->write("Zephra", "other", "kept");
    EXPECT_EQ(store_->read("Zephra", "acct").value_or("?"), "second");
    store_->remove("Zephra", "acct");
    EXPECT_FALSE(store_->read("Zephra", "acct").has_value());
    EXPECT_EQ(store_->read("Zephra", "other").value_or("?"), "kept");
}

TEST_F(SecretServicePeer, PlatformStorePrefersTheServiceOverTheFile) {
    test::TempDir root("root");
    auto file = make_file_credential_store(root / kCredentialFileName);
    file->write("Zephra", "acct", "left over from a session without the service");
    auto platform = make_platform_credential_store(root.path());
    EXPECT_EQ(platform->kind(), "secret-service+file");
    platform->write("Zephra", "acct", "in the keyring");
    EXPECT_FALSE(fs::exists(root / kCredentialFileName));
    EXPECT_EQ(store_->read("Zephra", "acct").value_or("?"), "in the keyring");
    EXPECT_EQ(platform->read("Zephra", "acct").value_or("?"), "in the keyring");
    platform->remove("Zephra", "acct");
    EXPECT_FALSE(store_->read("Zephra", "acct").has_value());
}

TEST_F(SecretServicePeer, AKeyringThatDoesNotAnswerCostsTheTimeLimitNotTheThread) {
    set_secret_service_time_limit_for_tests(std::chrono::milliseconds(500));
    peer_.freeze();
    const std::function<void()> calls[] = {
        [&] { store_->write("Zephra", "acct", "x"); },
        [&] { (void)store_->read("Zephra", "acct"); },
        [&] { store_->remove("Zephra", "acct"); },
    };
    for (const auto& call : calls) {
        try {
            call();
            ADD_FAILURE() << "no error";
        } catch (const CredentialStoreError& e) {
            EXPECT_NE(std::string(e.what()).find("the system keyring did not answer"), std::string::npos) << e.what();
        }
    }
    peer_.thaw();
    set_secret_service_time_limit_for_tests(std::chrono::seconds(20));
    store_->write("Zephra", "acct", "after");
    EXPECT_EQ(store_->read("Zephra", "acct").value_or("?"), "after");
}

// A locked keyring answers a lookup like a missing entry; the store says in
// one console line why a saved sign-in is not there.
TEST_F(SecretServicePeer, ALockedKeyringIsNamedOnTheConsole) {
    set_secret_service_time_limit_for_tests(std::chrono::seconds(5));
    store_->write("Zephra", "acct", "saved");
    ASSERT_TRUE(peer_.lock_default_collection());
    testing::internal::CaptureStdout();
    std::optional<std::string> read;
    std::string error;
    try {
        read = store_->read("Zephra", "acct");
    } catch (const CredentialStoreError& e) {
        error = e.what();
    }
    const std::string console = testing::internal::GetCapturedStdout();
    set_secret_service_time_limit_for_tests(std::chrono::seconds(20));
    EXPECT_EQ(error, "");
    EXPECT_FALSE(read.has_value());
    EXPECT_NE(console.find("[credentials] the system keyring is locked"), std::string::npos) << console;
}

}  // namespace
}  // namespace zephra::platform
