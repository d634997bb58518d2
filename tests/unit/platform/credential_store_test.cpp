#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>

#include "app/platform/credential_native_stores.h"
#include "app/platform/credential_store.h"
#include "app/platform/mac/mac_api.h"
#include "app/platform/win/win_api.h"
#include "support/temp_home.h"

namespace zephra::platform {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}

// The behaviour every store shares, run against each of them.
enum class Kind { File, Keychain, CredentialManager, LinuxWithoutService };

class EveryStore : public ::testing::TestWithParam<Kind> {
protected:
    void SetUp() override {
        mac_api::standin_reset();
        win_api::standin_reset();
        switch (GetParam()) {
            case Kind::File: store_ = make_file_credential_store(dir_ / "creds.json"); break;
            case Kind::Keychain: store_ = make_keychain_store(); break;
            case Kind::CredentialManager: store_ = make_windows_credential_store(); break;
            case Kind::LinuxWithoutService: store_ = make_linux_credential_store(nullptr, dir_.path()); break;
        }
    }
    TempDir dir_{"creds"};
    std::unique_ptr<CredentialStore> store_;
};

TEST_P(EveryStore, WriteReadReplaceRemove) {
    EXPECT_FALSE(store_->read("svc", "acct").has_value());
    store_->write("svc", "acct", "s3cr\xC3\xA9t");
    store_->write("svc", "other", "two");
    EXPECT_EQ(store_->read("svc", "acct").value_or("?"), "s3cr\xC3\xA9t");
    store_->write("svc", "acct", "new");
    EXPECT_EQ(store_->read("svc", "acct").value_or("?"), "new");
    store_->remove("svc", "acct");
    EXPECT_FALSE(store_->read("svc", "acct").has_value());
    EXPECT_EQ(store_->read("svc", "other").value_or("?"), "two");
    store_->remove("svc", "acct");  // already gone: fine
}

TEST_P(EveryStore, LongSecretsSurvive) {
    const std::string big(9000, 'x');
    store_->write("svc", "acct", big + "end");
    EXPECT_EQ(store_->read("svc", "acct").value_or("?"), big + "end");
    store_->write("svc", "acct", "short");
    EXPECT_EQ(store_->read("svc", "acct").value_or("?"), "short");
    store_->remove("svc", "acct");
    EXPECT_FALSE(store_->read("svc", "acct").has_value());
}

INSTANTIATE_TEST_SUITE_P(Stores, EveryStore,
                         ::testing::Values(Kind::File, Kind::Keychain, Kind::CredentialManager,
                                           Kind::LinuxWithoutService));

TEST(FileCredentialStore, OwnerOnlyAndGoneWhenEmpty) {
    TempDir dir("creds");
    const fs::path file = dir / "sub" / "creds.json";
    auto store = make_file_credential_store(file);
    ::umask(0);  // even a permissive umask must not widen the file
    store->write("svc", "acct", "secret");
    ::umask(022);
    EXPECT_EQ(mode_of(file), 0600u);
    store->remove("svc", "acct");
    EXPECT_FALSE(fs::exists(file));
}

TEST(FileCredentialStore, UnreadableFileIsSetAsideNotOverwritten) {
    TempDir dir("creds");
    const fs::path file = dir / "creds.json";
    test::write_file(file, "{not json");
    auto store = make_file_credential_store(file);
    EXPECT_FALSE(store->read("svc", "acct").has_value());
    store->write("svc", "acct", "secret");
    EXPECT_EQ(store->read("svc", "acct").value_or("?"), "secret");
    int aside = 0;
    for (const auto& e : fs::directory_iterator(dir.path())) {
        if (e.path().filename().string().rfind("creds.json.unreadable-", 0) == 0) {
            ++aside;
            EXPECT_EQ(test::read_file(e.path()), "{not json");
        }
    }
    EXPECT_EQ(aside, 1);
}

TEST(NativeStores, FailuresAreReportedNotTakenForMissing) {
    auto keychain = make_keychain_store();
    mac_api::standin_reset();
    mac_api::standin_fail_next(-25293);  // authorization failed
    EXPECT_THROW(keychain->read("svc", "acct"), CredentialStoreError);
    auto creds = make_windows_credential_store();
    win_api::standin_reset();
    win_api::standin_fail_next(5);  // access denied
    EXPECT_THROW(creds->write("svc", "acct", "x"), CredentialStoreError);
}

// A fake Secret Service that refuses: the Linux store keeps the entry in
// its file instead and still finds it.
class RefusingStore final : public CredentialStore {
public:
    std::string kind() const override { return "refusing"; }
    std::optional<std::string> read(const std::string&, const std::string&) override {
        throw CredentialStoreError("locked");
    }
    void write(const std::string&, const std::string&, const std::string&) override {
        throw CredentialStoreError("locked");
    }
    void remove(const std::string&, const std::string&) override {}
};

TEST(LinuxCredentialStore, RefusingServiceFallsBackToTheFile) {
    TempDir dir("creds");
    auto store = make_linux_credential_store(std::make_unique<RefusingStore>(), dir.path());
    store->write("svc", "acct", "secret");
    EXPECT_EQ(mode_of(dir / kCredentialFileName), 0600u);
    EXPECT_EQ(store->read("svc", "acct").value_or("?"), "secret");
    store->remove("svc", "acct");
    EXPECT_FALSE(fs::exists(dir / kCredentialFileName));
}

TEST(LinuxCredentialStore, WithoutSessionBusNoServiceIsTried) {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::setenv("XDG_RUNTIME_DIR", "/nonexistent-runtime-dir", 1);
    EXPECT_EQ(make_secret_service_store(), nullptr);
}

}  // namespace
}  // namespace zephra::platform
