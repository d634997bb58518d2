#pragma once

// The platform's credential store: small secrets (the session's tokens)
// kept outside ordinary files. One entry is addressed by a service name and
// an account name and holds one UTF-8 text.
//
//   Linux    the Secret Service (through libsecret) when one is reachable,
//            else a file readable by its owner only in the data root
//   macOS    the login keychain (generic password items)
//   Windows  the Credential Manager (generic credentials)

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace zephra::platform {

struct CredentialStoreError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class CredentialStore {
public:
    virtual ~CredentialStore() = default;
    // Short name for diagnostics ("secret-service", "file", ...).
    virtual std::string kind() const = 0;
    // The entry's text; nothing when there is no entry. Throws
    // CredentialStoreError when the store cannot be asked.
    virtual std::optional<std::string> read(const std::string& service, const std::string& account) = 0;
    // Creates or replaces the entry. Throws CredentialStoreError.
    virtual void write(const std::string& service, const std::string& account, const std::string& secret) = 0;
    // Deletes the entry; a missing entry is fine. Throws CredentialStoreError.
    virtual void remove(const std::string& service, const std::string& account) = 0;
};

// A store backed by one JSON file created with mode 0600 and replaced in
// one step. A file that cannot be parsed is set aside (renamed), never
// overwritten.
std::unique_ptr<CredentialStore> make_file_credential_store(const std::filesystem::path& file);

// The Secret Service store, or nothing when no Secret Service is reachable
// on the session bus (no bus, no provider).
std::unique_ptr<CredentialStore> make_secret_service_store();

// The store of this platform: on Linux the Secret Service when reachable,
// with the file store in `data_root` as its fallback.
std::unique_ptr<CredentialStore> make_platform_credential_store(const std::filesystem::path& data_root);

// File name of the fallback store inside the data root.
inline constexpr const char kCredentialFileName[] = "credentials.json";

}  // namespace zephra::platform
