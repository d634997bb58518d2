// Generic credentials of the real Credential Manager, and the credential
// store over them.
#include <gtest/gtest.h>

#include "app/platform/credential_native_stores.h"
#include "app/platform/win/win_api.h"
#include "win_fixtures.h"

namespace zephra::platform {
namespace {

std::string target(const char* name) {
    return std::string("zephra-test/") + name + "/" + std::to_string(GetCurrentProcessId());
}

TEST(Credentials, WriteReadDeleteAndTheNotFoundCode) {
    const std::string t = target("round-trip");
    const std::string secret = std::string("s\xC3\xA9" "cret\0with nul", 15);
    ASSERT_TRUE(win_api::cred_write_generic(t, "account", secret)) << win_api::last_error();
    std::string blob;
    ASSERT_TRUE(win_api::cred_read_generic(t, &blob)) << win_api::last_error();
    EXPECT_EQ(blob, secret);
    ASSERT_TRUE(win_api::cred_write_generic(t, "account", "replaced"));
    ASSERT_TRUE(win_api::cred_read_generic(t, &blob));
    EXPECT_EQ(blob, "replaced");
    ASSERT_TRUE(win_api::cred_delete_generic(t));
    EXPECT_FALSE(win_api::cred_read_generic(t, &blob));
    EXPECT_EQ(win_api::last_error(), win_api::kErrorNotFound);
    EXPECT_FALSE(win_api::cred_delete_generic(t));
    EXPECT_EQ(win_api::last_error(), win_api::kErrorNotFound);
}

TEST(Credentials, TheBlobLimitHoldsAtItsSizeAndRefusesOneByteMore) {
    const std::string t = target("limit");
    const std::string full(win_api::kMaxCredentialBlobSize, 'x');
    ASSERT_TRUE(win_api::cred_write_generic(t, "account", full)) << win_api::last_error();
    std::string blob;
    ASSERT_TRUE(win_api::cred_read_generic(t, &blob));
    EXPECT_EQ(blob, full);
    EXPECT_FALSE(win_api::cred_write_generic(t, "account", full + "y"));
    EXPECT_NE(win_api::last_error(), 0u);
    ASSERT_TRUE(win_api::cred_read_generic(t, &blob));
    EXPECT_EQ(blob, full) << "a refused write changed the stored blob";
    EXPECT_TRUE(win_api::cred_delete_generic(t));
}

TEST(CredentialStore, LongSecretsAreSplitIntoPartsAndRemovedWhole) {
    auto store = make_windows_credential_store();
    const std::string service = target("store");
    const std::string long_secret(3 * win_api::kMaxCredentialBlobSize + 17, 'L');
    for (const std::string& secret : {std::string("short"), long_secret, std::string("short again")}) {
        store->write(service, "me", secret);
        EXPECT_EQ(store->read(service, "me"), secret);
    }
    // Parts of the long secret were deleted when the short one replaced it.
    std::string blob;
    EXPECT_FALSE(win_api::cred_read_generic(service + "/me#1", &blob));
    EXPECT_EQ(win_api::last_error(), win_api::kErrorNotFound);
    store->remove(service, "me");
    EXPECT_EQ(store->read(service, "me"), std::nullopt);
    EXPECT_NO_THROW(store->remove(service, "me"));
}

}  // namespace
}  // namespace zephra::platform
