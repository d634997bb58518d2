#pragma once

// The account session of the one user of the program.
//
//   session    the saved session ("session.json" in the data root: username,
//              user id and, when known, expires_at) and its tokens, which live
//              in the platform credential store, never in the file; identity
//              rules; logout; password sign-in and registration
//              (auth_session.cpp, auth_identity.cpp)
//   provider   the OIDC identity provider: settings, discovery, the one request
//              function for its endpoints, the sign-in's cancel flag
//              (auth_provider.cpp)
//   browser    sign-in through the system browser with PKCE and a loopback
//              listener for the redirect (auth_browser.cpp)
//   refresh    the bearer token for back-end requests, proactive refresh, the
//              single-flight refresh after HTTP 401, restore at start-up
//              (auth_refresh.cpp)
//
// Account operations report (ok, text): the user id on success, a message
// ready to show on failure. Diagnostics go to the Qt logging category
// "app.auth"; no diagnostic line ever carries a token.
//
// Locks: the session lock serialises every write, patch or deletion of the
// saved session and every change of the current account; the refresh lock
// guards only the single-flight state. Neither is held during a network
// request, and never both at once.

#include "app/net/net_toolbox.h"
#include "app/utils/json_text.h"

#include <array>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace zephra::platform {
class CredentialStore;
}

namespace zephra::auth {

// (ok, text): the user id on success, a message ready to show on failure.
using AuthResult = std::pair<bool, std::string>;
// (username, user id)
using Identity = std::pair<std::string, std::string>;

// Ids that never count as a real user id or username from the saved session.
inline constexpr std::array<std::string_view, 2> _PLACEHOLDER_IDS = {"user", "local"};

// ---------------------------------------------------------------------------
// Session file and identity

// Deletes the session file and its credential-store entry (missing ones are
// fine), empties the in-memory token, clears the current account and stops
// the MCP server. The identity provider is not contacted.
void logout();
// True when the data layout has a current username.
bool is_logged_in();
// The in-memory access token as it is (no expiry check).
std::string get_access_token();

// Short user text for a failed connection; `error` may nest its causes
// (inside a handler, pass std::current_exception()).
std::string connect_error_message(const std::exception_ptr& error);

// Password sign-in and registration against the back end's account
// endpoints ("register" is a reserved word in C++, hence the underscore).
AuthResult login(const std::string& username, const std::string& password);
AuthResult register_(const std::string& username, const std::string& password);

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

struct ProviderSettings {
    std::string issuer;         // LOGTO_ISSUER (a trailing "/" is dropped on use)
    std::string client_id;      // LOGTO_CLIENT_ID
    std::string client_secret;  // sent only when not empty
    std::string scopes;         // LOGTO_SCOPES
    std::string resource;       // LOGTO_RESOURCE; empty: API base + "/api"
    std::string redirect_uri;   // LOGTO_REDIRECT_URI; empty: loopback port + path
    int redirect_port = 57643;
    std::string redirect_path = "/callback";
};
// The build's settings.
ProviderSettings build_provider_settings();

std::string _issuer();
std::string _client_id();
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

// Blocking; run on its own thread. (true, user id) after a completed sign-in.
AuthResult login_with_browser();
// The authorize link of the sign-in waiting for its redirect, else "".
std::string get_pending_login_url();
// Stops a waiting sign-in within about a second and frees the port.
void cancel_browser_login();

// PKCE (RFC 7636, S256): (verifier, challenge).
std::pair<std::string, std::string> _pkce_pair();
std::string _pkce_challenge(const std::string& verifier);
std::string _base64url(std::string_view bytes);
// The authorize URL the browser opens, parameters in their fixed order.
std::string _authorize_url(const std::string& authorization_endpoint, const std::string& state,
                           const std::string& code_challenge);
// Waits for the redirect; (true, code) or (false, message).
AuthResult _wait_for_code(const std::string& redirect_uri, const std::string& expected_state, double timeout_s);

// ---------------------------------------------------------------------------
// Token refresh and session restore

class TokenProvider {
public:
    virtual ~TokenProvider() = default;
    virtual std::optional<std::string> get_api_access_token() = 0;
    virtual std::string refresh_api_access_token() = 0;
};
class DefaultTokenProvider final : public TokenProvider {
public:
    std::optional<std::string> get_api_access_token() override;
    std::string refresh_api_access_token() override;
};
void set_token_provider(std::shared_ptr<TokenProvider> provider);

// The bearer token for a back-end request (proactive refresh inside 300 s of
// expiry); nothing means no Authorization header.
std::optional<std::string> get_api_access_token();
std::optional<std::string> ensure_fresh_access_token();
// The single-flight refresh after HTTP 401: however many callers arrive
// together, one refresh runs and all get its result.
std::string refresh_token_flow();
// One refresh-token grant with everything that follows it; "" on failure.
std::string refresh_access_token();
// Restores the saved session at start-up; true when a session is active.
// Blocks on the network (refresh, account lookup); it runs the three steps
// below in a row.
bool load_session();

// The restore of the saved session in steps, so that a window never waits
// for the network:
//   begin_session_restore()    reads the saved session and checks its tokens
//                              (no network); logs why nothing can be restored
//   resolve_session_restore()  the network part: the refresh when the token
//                              needs one, then the account lookup; any thread
//   finish_session_restore()   the identity repair (account folder rename,
//                              session patch), the current account and the MCP
//                              server start; local work only
// A window that wants to show the saved user at once calls
// activate_saved_session() between the first two steps.
struct SessionRestore {
    enum class Start {
        SignedOut,   // nothing to restore
        SignedIn,    // the saved token is usable as it is
        Refreshing,  // the token must be refreshed before the session is usable
    };
    Start start = Start::SignedOut;
    std::string saved_username;
    std::string saved_user_id;
    std::string access_token;
    bool has_refresh_token = false;
    int refresh_attempts = 0;  // Refreshing: how many refreshes may be tried
    // Set by resolve_session_restore():
    bool resolved = false;
    bool usable = false;
    Identity identity;  // the canonical identity (when usable)
};
SessionRestore begin_session_restore();
// Start::SignedIn only: the saved token and identity become the session's
// and the MCP server starts, before the account lookup has answered.
void activate_saved_session(const SessionRestore& restore);
void resolve_session_restore(SessionRestore& restore);
// True when a session is active afterwards.
bool finish_session_restore(const SessionRestore& restore);
std::string _commit_access_token(const std::string& token);

inline constexpr long long PROACTIVE_REFRESH_MARGIN_S = 300;

// ---------------------------------------------------------------------------
// Neighbours, injectable for tests

struct BackendUser {
    std::string id;
    std::string username;
    std::string email;
};

struct AuthHooks {
    // The back end's record of the token's owner ("GET /api/v1/user" through
    // the request engine); throws on any failure.
    std::function<BackendUser()> backend_user;
    // The MCP server thread's life cycle.
    std::function<void()> start_mcp_server;
    std::function<void()> stop_mcp_server;
    // Opens a link in the default browser; false when it could not.
    std::function<bool(const std::string&)> open_browser;
    // Current Unix time in seconds.
    std::function<long long()> now;
};
AuthHooks& auth_hooks();
void reset_auth_hooks();

// Tests only: replace the provider settings (nothing: the build's again),
// the credential store (null: the platform's), the sign-in wait limit, and
// forget all process-wide state (token, discovery cache, flight, flags).
void set_provider_settings_for_tests(std::optional<ProviderSettings> settings);
void set_credential_store_for_tests(std::shared_ptr<platform::CredentialStore> store);
void set_login_timeout_for_tests(std::optional<double> seconds);
void reset_for_tests();
// Tests only: returns once every credential-store call queued so far is done.
void flush_credential_calls_for_tests();

}  // namespace zephra::auth
