#pragma once

// Helpers of the account-session tests: unsigned JWTs, a private credential
// store, and the session hooks pointed at stand-ins.

#include "app/account/auth.h"
#include "app/account/auth_internal.h"
#include "app/platform/credential_store.h"
#include "app/data/paths.h"
#include "app/utils/json_text.h"

#include <QByteArray>

#include <atomic>
#include <memory>
#include <string>

namespace zephra::test {

inline std::string b64url(const std::string& s) {
    return QByteArray::fromStdString(s)
        .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)
        .toStdString();
}

// An unsigned token in JWT shape with the given claims.
inline std::string make_jwt(const Json& claims) {
    return b64url(R"({"alg":"none","typ":"JWT"})") + "." + b64url(claims.dump()) + ".sig";
}

// Resets the account module around a test: fresh paths, a file credential
// store in the data root, a fixed clock, no back-end lookup, counted MCP
// start/stop.
struct AuthEnv {
    long long now = 1'800'000'000;
    std::atomic<int> mcp_starts{0}, mcp_stops{0};
    std::shared_ptr<platform::CredentialStore> store;
    std::function<auth::BackendUser()> backend = [] () -> auth::BackendUser { throw std::runtime_error("offline"); };

    AuthEnv() {
        paths::reload_for_tests();
        auth::reset_for_tests();
        auth::reset_auth_hooks();
        store = platform::make_file_credential_store(paths::ROOT() / "test-credentials.json");
        auth::set_credential_store_for_tests(store);
        auto& h = auth::auth_hooks();
        h.now = [this] { return now; };
        h.start_mcp_server = [this] { ++mcp_starts; };
        h.stop_mcp_server = [this] { ++mcp_stops; };
        h.backend_user = [this] { return backend(); };
        h.open_browser = [](const std::string&) { return false; };
    }
    ~AuthEnv() {
        auth::reset_for_tests();
        auth::reset_auth_hooks();
        auth::set_credential_store_for_tests(nullptr);
        auth::set_provider_settings_for_tests(std::nullopt);
        auth::set_login_timeout_for_tests(std::nullopt);
        auth::set_token_provider(nullptr);
    }
    std::optional<Json> stored_tokens() const {
        auth::flush_credential_calls_for_tests();
        auto s = store->read(auth::kCredentialService, auth::_credential_account());
        if (!s) return std::nullopt;
        return Json::parse(*s);
    }
};

}  // namespace zephra::test
