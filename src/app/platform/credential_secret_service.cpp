// Credential store over the freedesktop Secret Service (GNOME Keyring,
// KWallet's bridge, KeePassXC), reached through libsecret.

#include "app/platform/credential_store.h"

#include <cstdlib>
#include <filesystem>

#if defined(ZEPHRA_HAVE_LIBSECRET)
#include <libsecret/secret.h>
#endif

namespace zephra::platform {

#if defined(ZEPHRA_HAVE_LIBSECRET)

namespace {

const SecretSchema* schema() {
    static const SecretSchema s = {
        "app.zephra.Credential",
        SECRET_SCHEMA_NONE,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &s;
}

std::string take_error(GError* err) {
    std::string msg = err && err->message ? err->message : "unknown error";
    if (err) g_error_free(err);
    return msg;
}

// Without a session bus, libsecret (through GIO) would try to launch one,
// which on a headless machine only wastes time: ask only when a bus is
// announced.
bool session_bus_announced() {
    if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a && *a) return true;
    if (const char* rt = std::getenv("XDG_RUNTIME_DIR"); rt && *rt) {
        std::error_code ec;
        return std::filesystem::exists(std::filesystem::path(rt) / "bus", ec);
    }
    return false;
}

class SecretServiceStore final : public CredentialStore {
public:
    std::string kind() const override { return "secret-service"; }

    std::optional<std::string> read(const std::string& service, const std::string& account) override {
        GError* err = nullptr;
        gchar* pw = secret_password_lookup_sync(schema(), nullptr, &err, "service", service.c_str(), "account",
                                                account.c_str(), nullptr);
        if (err) throw CredentialStoreError("Secret Service lookup failed: " + take_error(err));
        if (!pw) return std::nullopt;
        std::string out(pw);
        secret_password_free(pw);
        return out;
    }

    void write(const std::string& service, const std::string& account, const std::string& secret) override {
        GError* err = nullptr;
        const std::string label = service + " (" + account + ")";
        const gboolean ok =
            secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(), nullptr,
                                       &err, "service", service.c_str(), "account", account.c_str(), nullptr);
        if (err || !ok) throw CredentialStoreError("Secret Service store failed: " + take_error(err));
    }

    void remove(const std::string& service, const std::string& account) override {
        GError* err = nullptr;
        secret_password_clear_sync(schema(), nullptr, &err, "service", service.c_str(), "account", account.c_str(),
                                   nullptr);
        if (err) throw CredentialStoreError("Secret Service delete failed: " + take_error(err));
    }
};

}  // namespace

std::unique_ptr<CredentialStore> make_secret_service_store() {
    if (!session_bus_announced()) return nullptr;
    auto store = std::make_unique<SecretServiceStore>();
    try {
        // A lookup of an entry that never exists: fails when no provider
        // answers on the bus, gives nothing when one does.
        store->read("zephra-probe", "probe");
    } catch (const CredentialStoreError&) {
        return nullptr;
    }
    return store;
}

#else

std::unique_ptr<CredentialStore> make_secret_service_store() { return nullptr; }

#endif

}  // namespace zephra::platform
