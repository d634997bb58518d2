// The Linux credential store (the Secret Service, then the owner-only file)
// and the choice of the platform's store. The macOS keychain store lies in
// credential_store_mac.cpp, the Windows Credential Manager store in
// credential_store_win.cpp.

#include <string>
#include <vector>

#include "app/platform/credential_store.h"
#include "app/platform/credential_native_stores.h"

namespace zephra::platform {

namespace {

// Linux: the Secret Service first; the owner-only file when the service is
// missing or refuses. A write that reaches the service removes any copy
// the file still holds, so one place has the entry.
class LinuxStore final : public CredentialStore {
public:
    LinuxStore(std::unique_ptr<CredentialStore> primary, std::unique_ptr<CredentialStore> file)
        : primary_(std::move(primary)), file_(std::move(file)) {}

    std::string kind() const override { return primary_ ? primary_->kind() + "+file" : "file"; }

    std::optional<std::string> read(const std::string& service, const std::string& account) override {
        if (primary_) {
            try {
                if (auto v = primary_->read(service, account)) return v;
            } catch (const CredentialStoreError&) {
            }
        }
        return file_->read(service, account);
    }

    void write(const std::string& service, const std::string& account, const std::string& secret) override {
        if (primary_) {
            try {
                primary_->write(service, account, secret);
                try {
                    file_->remove(service, account);
                } catch (const CredentialStoreError&) {
                }
                return;
            } catch (const CredentialStoreError&) {
            }
        }
        file_->write(service, account, secret);
    }

    void remove(const std::string& service, const std::string& account) override {
        std::string failure;
        if (primary_) {
            try {
                primary_->remove(service, account);
            } catch (const CredentialStoreError& e) {
                failure = e.what();
            }
        }
        file_->remove(service, account);
        if (!failure.empty()) throw CredentialStoreError(failure);
    }

private:
    std::unique_ptr<CredentialStore> primary_;
    std::unique_ptr<CredentialStore> file_;
};

}  // namespace

std::unique_ptr<CredentialStore> make_linux_credential_store(std::unique_ptr<CredentialStore> primary,
                                                             const std::filesystem::path& data_root) {
    return std::make_unique<LinuxStore>(std::move(primary), make_file_credential_store(data_root / kCredentialFileName));
}

std::unique_ptr<CredentialStore> make_platform_credential_store(const std::filesystem::path& data_root) {
#if defined(__APPLE__)
    (void)data_root;
    return make_keychain_store();
#elif defined(_WIN32)
    (void)data_root;
    return make_windows_credential_store();
#else
    return make_linux_credential_store(make_secret_service_store(), data_root);
#endif
}

}  // namespace zephra::platform
