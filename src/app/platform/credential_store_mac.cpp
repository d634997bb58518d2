// The credential store over the macOS keychain.

#include <string>

#include "app/platform/credential_native_stores.h"
#include "app/platform/credential_store.h"
#include "app/platform/mac/mac_api.h"

namespace zephra::platform {

namespace {

class KeychainStore final : public CredentialStore {
public:
    std::string kind() const override { return "keychain"; }

    std::optional<std::string> read(const std::string& service, const std::string& account) override {
        std::string data;
        const auto s = mac_api::keychain_find_generic_password(service, account, &data);
        if (s == mac_api::errSecItemNotFound) return std::nullopt;
        if (s != mac_api::errSecSuccess) throw CredentialStoreError("keychain read failed (OSStatus " + std::to_string(s) + ")");
        return data;
    }

    void write(const std::string& service, const std::string& account, const std::string& secret) override {
        auto s = mac_api::keychain_add_generic_password(service, account, secret);
        if (s == mac_api::errSecDuplicateItem) s = mac_api::keychain_update_generic_password(service, account, secret);
        if (s != mac_api::errSecSuccess) throw CredentialStoreError("keychain write failed (OSStatus " + std::to_string(s) + ")");
    }

    void remove(const std::string& service, const std::string& account) override {
        const auto s = mac_api::keychain_delete_generic_password(service, account);
        if (s != mac_api::errSecSuccess && s != mac_api::errSecItemNotFound)
            throw CredentialStoreError("keychain delete failed (OSStatus " + std::to_string(s) + ")");
    }
};

}  // namespace

std::unique_ptr<CredentialStore> make_keychain_store() { return std::make_unique<KeychainStore>(); }

}  // namespace zephra::platform
