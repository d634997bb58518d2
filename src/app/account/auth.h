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

#include "app/utils/json_text.h"

#include <chrono>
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

// The issuer and client id in use ("" when the build has none).
std::string _issuer();
std::string _client_id();

// ---------------------------------------------------------------------------
// Browser sign-in

// Blocking; run on its own thread. (true, user id) after a completed sign-in.
AuthResult login_with_browser();
// The link of the sign-in waiting for its redirect, for copying into another
// browser (a one-time loopback start link, never the authorize link), else "".
std::string get_pending_login_url();
// Stops a waiting sign-in within about a second and frees the port.
void cancel_browser_login();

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
// Hands the request engine (net/, below the account) its bearer token
// (get_api_access_token) and its refresh after a 401 (refresh_token_flow).
// Called once at start-up, before any request.
void install_net_token_hooks();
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
    // Called once (on the thread that signed in or refreshed) when the
    // credential store could not keep the session's tokens within
    // CREDENTIAL_WAIT_LIMIT: this run stays signed in, the next start will
    // not be. The window tells the user ("auth.session_not_remembered").
    std::function<void()> session_not_remembered;
};
AuthHooks& auth_hooks();
void reset_auth_hooks();

// Tests only: replace the provider settings (nothing: the build's again),
// the credential store (null: the platform's), the sign-in wait limit, and
// forget all process-wide state (token, discovery cache, flight, flags).
void set_provider_settings_for_tests(std::optional<ProviderSettings> settings);
void set_credential_store_for_tests(std::shared_ptr<platform::CredentialStore> store);
void set_login_timeout_for_tests(std::optional<double> seconds);
// How long a sign-in waits for the credential store to keep its tokens
// before going on with them for this run only (nothing: the default).
inline constexpr std::chrono::seconds CREDENTIAL_WAIT_LIMIT{120};
void set_credential_wait_limit_for_tests(std::optional<std::chrono::milliseconds> limit);
void reset_for_tests();
// Tests only: returns once every credential-store call queued so far is done.
void flush_credential_calls_for_tests();

}  // namespace zephra::auth
