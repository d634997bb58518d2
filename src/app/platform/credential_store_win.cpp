// The credential store over the Windows Credential Manager.

#include <string>

#include "app/platform/credential_native_stores.h"
#include "app/platform/credential_store.h"
#include "app/platform/win/win_api.h"

namespace zephra::platform {

namespace {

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

}  // namespace

std::unique_ptr<CredentialStore> make_windows_credential_store() {
    return std::make_unique<WindowsCredentialStore>();
}

}  // namespace zephra::platform
