#pragma once

// State and helpers shared by the account module's source files.

#include "app/account/auth.h"
#include "app/net/net_toolbox.h"

#include <QLoggingCategory>

#include <array>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

Q_DECLARE_LOGGING_CATEGORY(lcAuth)

namespace zephra::auth {

// ---------------------------------------------------------------------------
// Session file and identity

// Ids that never count as a real user id or username from the saved session.
inline constexpr std::array<std::string_view, 2> _PLACEHOLDER_IDS = {"user", "local"};

// Makes an identity the active session and saves it; then starts the MCP
// server.
void _activate_and_save(const std::string& username, const std::string& user_id,
                        const std::string& access_token = "", const std::string& refresh_token = "",
                        std::optional<long long> expires_at = std::nullopt);
// The identity rules: token claims, provider record and saved values merged,
// then the back end's user record preferred.
Identity _canonical_identity(const std::string& access_token, const std::optional<Json>& userinfo = std::nullopt,
                             const std::string& username = "", const std::string& user_id = "");
// Rewrites "username" and "user_id" of the saved session, keeping the rest.
void _patch_session_identity(const std::string& username, const std::string& user_id);
// The saved session as one object (file members plus the stored tokens); an
// empty object when the file is missing, unreadable, not JSON or not an
// object. A file of an earlier version that still carries tokens has them
// moved into the credential store on this read.
Json _read_session();

// Token shape and claims (no signature check).
bool _looks_like_jwt(std::string_view token);
Json _jwt_claims(std::string_view token);
Identity _identity_from_jwt(const Json& claims);
Identity _resolve_identity(const std::string& access_token, const std::optional<Json>& userinfo,
                           const std::string& username, const std::string& user_id);
// "exp" of the claims as whole seconds; nothing when absent or unusable.
std::optional<long long> _token_exp(std::string_view token);
// True when now >= exp - margin (a negative margin counts as 0); a token
// without expiry never counts as expired.
bool _is_expired(std::string_view token, long long margin_s);

// Name of the credential-store entry that holds the session's tokens.
inline constexpr const char kCredentialService[] = "Zephra";
// The entry's account name: one per data root, so the dev-mode root and the
// normal root keep separate sessions.
std::string _credential_account();

// ---------------------------------------------------------------------------
// Identity provider

std::string _client_secret();
std::string _scopes();
std::string _api_resource();
std::string _redirect_uri();

// The issuer's discovery document (cached per issuer once read). Throws
// BackendError with a text fit to show.
Json _oidc_config(const std::string& issuer);
// One request to an endpoint of the provider: own client, 5/12/10/5 s
// time-outs, no redirects, no retries, environment proxies only for
// non-loopback hosts. `for_login` marks a request of the browser sign-in,
// which the cancel flag stops. HTTP error statuses are returned; transport
// failures throw BackendError(connect_error_message(...)) with the failure
// nested.
HttpReply _logto_request(const std::string& method, const std::string& url,
                         const std::optional<QueryParams>& data = std::nullopt,
                         const std::optional<Headers>& headers = std::nullopt, bool for_login = false);
bool _login_cancelled();

// ---------------------------------------------------------------------------
// Browser sign-in

// PKCE (RFC 7636, S256): (verifier, challenge).
std::pair<std::string, std::string> _pkce_pair();
std::string _pkce_challenge(const std::string& verifier);
std::string _base64url(std::string_view bytes);
// The authorize URL the browser opens, parameters in their fixed order.
std::string _authorize_url(const std::string& authorization_endpoint, const std::string& state,
                           const std::string& code_challenge);
// The loopback start links of one sign-in: each leads once to the authorize
// link and sets the cookie the redirect back must carry; a second visit of
// either ends the sign-in.
struct StartLinks {
    std::string for_opener;   // handed to the browser opener
    std::string for_copying;  // the pending link shown for copying
};
// Starts the listener for `redirect_uri`, calls `on_listening` with the start
// links once it listens, then waits for the redirect for at most
// `timeout_s`; (true, code) or (false, message). The listener is shut down
// before this returns.
AuthResult _wait_for_code(const std::string& redirect_uri, const std::string& authorize_url,
                          const std::string& expected_state, double timeout_s,
                          const std::function<void(const StartLinks&)>& on_listening = {});
// True when a Cookie header ("a=b; c=d") carries `name` with `value`; an
// empty value never matches.
bool _cookie_header_has(std::string_view header, std::string_view name, std::string_view value);

// ---------------------------------------------------------------------------
// Token refresh

// Makes `token` (trimmed) the in-memory access token and the result of the
// refresh in flight; returns it.
std::string _commit_access_token(const std::string& token);

}  // namespace zephra::auth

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
