#pragma once

// State and helpers shared by the account module's source files.

#include "app/account/auth.h"

#include <QLoggingCategory>

#include <mutex>
#include <string>

Q_DECLARE_LOGGING_CATEGORY(lcAuth)

namespace zephra::auth::detail {

// The session lock (see auth.h).
std::mutex& session_mutex();

// Replaces the in-memory token (stored trimmed).
void set_memory_token(const std::string& token);

// The credential store for the session's tokens.
platform::CredentialStore& credential_store();

// True on a thread that is carrying out a refresh: its own back-end requests
// take the in-memory token without a proactive check, and a single-flight
// refresh from it returns "" at once.
bool in_refresh();
class RefreshScope final {
public:
    RefreshScope();
    ~RefreshScope();
    RefreshScope(const RefreshScope&) = delete;
    RefreshScope& operator=(const RefreshScope&) = delete;

private:
    bool outer_;
};

// Value as text the way identity members are read: strings as they are,
// numbers in decimal; nothing for values that count as empty.
std::string json_text(const Json& v);
// "'text'" for diagnostics.
std::string quoted(const std::string& s);
// "expires_in" -> Unix expiry, when it is a whole number.
std::optional<long long> expiry_from(const Json& body);

// Discovery; `for_login` makes the request honour the sign-in's cancel flag.
Json oidc_config(const std::string& issuer, bool for_login);
void set_cancelled(bool cancelled);

// Forgets the discovery cache, the cancel flag, the pending link and the
// flight state (tests).
void reset_provider_state();
void reset_browser_state();
void reset_refresh_state();

}  // namespace zephra::auth::detail
