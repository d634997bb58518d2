// Credential stores over the macOS keychain and the Windows Credential
// Manager, and the choice of the platform's store.

#include <string>
#include <vector>

#include "app/platform/credential_store.h"
#include "app/platform/credential_native_stores.h"
#include "app/platform/mac/mac_api.h"
#include "app/platform/win/win_api.h"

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

// A generic credential holds at most a few kilobytes; a longer secret is cut
// into numbered parts and the main credential names how many there are.
constexpr char kPartsMarker[] = "\x01parts:";

class WindowsCredentialStore final : public CredentialStore {
public:
    std::string kind() const override { return "credential-manager"; }

    std::optional<std::string> read(const std::string& service, const std::string& account) override {
        const std::string target = target_of(service, account);
        auto head = read_one(target);
        if (!head) return std::nullopt;
        if (head->rfind(kPartsMarker, 0) != 0) return head;
        const int parts = std::stoi(head->substr(sizeof(kPartsMarker) - 1));
        std::string out;
        for (int i = 1; i <= parts; ++i) {
            auto part = read_one(target + "#" + std::to_string(i));
            if (!part) throw CredentialStoreError("credential part " + std::to_string(i) + " is missing");
            out += *part;
        }
        return out;
    }

    void write(const std::string& service, const std::string& account, const std::string& secret) override {
        const std::string target = target_of(service, account);
        const int old_parts = parts_of(target);
        const std::size_t limit = win_api::kMaxCredentialBlobSize;
        int parts = 0;
        if (secret.size() <= limit && secret.rfind(kPartsMarker, 0) != 0) {
            write_one(target, account, secret);
        } else {
            for (std::size_t off = 0; off < secret.size(); off += limit)
                write_one(target + "#" + std::to_string(++parts), account, secret.substr(off, limit));
            write_one(target, account, kPartsMarker + std::to_string(parts));
        }
        for (int i = parts + 1; i <= old_parts; ++i) delete_one(target + "#" + std::to_string(i));
    }

    void remove(const std::string& service, const std::string& account) override {
        const std::string target = target_of(service, account);
        const int parts = parts_of(target);
        delete_one(target);
        for (int i = 1; i <= parts; ++i) delete_one(target + "#" + std::to_string(i));
    }

private:
    static std::string target_of(const std::string& service, const std::string& account) {
        return service + "/" + account;
    }

    static std::optional<std::string> read_one(const std::string& target) {
        std::string blob;
        if (win_api::cred_read_generic(target, &blob)) return blob;
        if (win_api::last_error() == win_api::kErrorNotFound) return std::nullopt;
        throw CredentialStoreError("credential read failed (error " + std::to_string(win_api::last_error()) + ")");
    }

    static void write_one(const std::string& target, const std::string& user, const std::string& blob) {
        if (!win_api::cred_write_generic(target, user, blob))
            throw CredentialStoreError("credential write failed (error " + std::to_string(win_api::last_error()) + ")");
    }

    static void delete_one(const std::string& target) {
        if (!win_api::cred_delete_generic(target) && win_api::last_error() != win_api::kErrorNotFound)
            throw CredentialStoreError("credential delete failed (error " + std::to_string(win_api::last_error()) + ")");
    }

    static int parts_of(const std::string& target) {
        auto head = read_one(target);
        if (!head || head->rfind(kPartsMarker, 0) != 0) return 0;
        try {
            return std::stoi(head->substr(sizeof(kPartsMarker) - 1));
        } catch (...) {
            return 0;
        }
    }
};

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

std::unique_ptr<CredentialStore> make_keychain_store() { return std::make_unique<KeychainStore>(); }

std::unique_ptr<CredentialStore> make_windows_credential_store() {
    return std::make_unique<WindowsCredentialStore>();
}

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
