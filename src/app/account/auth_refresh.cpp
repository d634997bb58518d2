// The bearer token for back-end requests: proactive refresh, the
// single-flight refresh after HTTP 401, the refresh-token grant itself, and
// the restore of the saved session at start-up.

#include "app/account/auth_internal.h"
#include "app/utils/json_parse.h"

#include "app/data/paths.h"
#include "app/utils/text.h"
#include "app/net/net_toolbox.h"
#include "app/net/wire_line.h"

#include <condition_variable>
#include <vector>

namespace zephra::auth {

using utils::trim;

namespace {

const std::string kRule(60, '=');

// Depth of refreshes this thread is carrying out.
thread_local int t_refresh_depth = 0;
// The token this thread last handed to a back-end request.
thread_local std::string t_last_sent;

struct Event {
    std::mutex m;
    std::condition_variable cv;
    bool set = false;
    void wait() {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return set; });
    }
    void notify() {
        {
            std::lock_guard lock(m);
            set = true;
        }
        cv.notify_all();
    }
};

// The refresh lock and the single-flight state it guards.
std::mutex g_flight_mutex;
bool g_refreshing = false;
std::vector<std::shared_ptr<Event>> g_waiters;
std::string g_flight_result;

std::mutex g_provider_mutex;
std::shared_ptr<TokenProvider> g_provider;

std::shared_ptr<TokenProvider> current_provider() {
    std::lock_guard lock(g_provider_mutex);
    if (!g_provider) g_provider = std::make_shared<DefaultTokenProvider>();
    return g_provider;
}

// One refresh shared by every caller that arrives while it runs. `seen` is
// the token the caller found wanting: when the in-memory token has changed
// since, a refresh already happened and its token is the answer (so a
// request that failed just after a flight ended does not spend the rotated
// refresh token a second time).
std::string single_flight(const std::string& seen, bool after_401) {
    if (detail::in_refresh()) return "";
    std::shared_ptr<Event> ev;
    {
        std::lock_guard lock(g_flight_mutex);
        if (g_refreshing) {
            ev = std::make_shared<Event>();
            g_waiters.push_back(ev);
        } else {
            const std::string cur = get_access_token();
            if (!seen.empty() && !cur.empty() && cur != seen) return cur;
            g_refreshing = true;
            g_flight_result.clear();
        }
    }
    if (ev) {
        ev->wait();
        std::string r;
        {
            std::lock_guard lock(g_flight_mutex);
            r = g_flight_result;
        }
        if (!r.empty()) return r;
        return get_access_token();
    }

    std::string result;
    if (after_401) {
        qCInfo(lcAuth, "%s", kRule.c_str());
        qCInfo(lcAuth, "[auth] refreshing access token (401)");
    }
    try {
        detail::RefreshScope scope;
        const std::string t = current_provider()->refresh_api_access_token();
        if (!t.empty()) {
            result = _commit_access_token(t);
            if (after_401) {
                qCInfo(lcAuth, "[auth] access token refreshed successfully");
                qCInfo(lcAuth, "%s", kRule.c_str());
            }
        } else if (after_401) {
            qCWarning(lcAuth, "[auth] refresh after 401 failed — user may need to re-login");
            qCInfo(lcAuth, "%s", kRule.c_str());
        }
    } catch (const std::exception& e) {
        qCWarning(lcAuth, "[auth] refresh failed: %s", e.what());
        qCInfo(lcAuth, "%s", kRule.c_str());
        result.clear();
    }
    std::vector<std::shared_ptr<Event>> waiters;
    {
        std::lock_guard lock(g_flight_mutex);
        g_refreshing = false;
        waiters.swap(g_waiters);
    }
    for (auto& w : waiters) w->notify();
    return result;
}

}  // namespace

namespace detail {

bool in_refresh() { return t_refresh_depth > 0; }
RefreshScope::RefreshScope() : outer_(t_refresh_depth == 0) { ++t_refresh_depth; }
RefreshScope::~RefreshScope() { --t_refresh_depth; }

void reset_refresh_state() {
    {
        std::lock_guard lock(g_flight_mutex);
        g_refreshing = false;
        g_waiters.clear();
        g_flight_result.clear();
    }
    std::lock_guard lock(g_provider_mutex);
    g_provider.reset();
}

}  // namespace detail

std::optional<std::string> DefaultTokenProvider::get_api_access_token() {
    std::string t = get_access_token();
    if (t.empty()) return std::nullopt;
    return t;
}

std::string DefaultTokenProvider::refresh_api_access_token() {
    try {
        return trim(refresh_access_token());
    } catch (const std::exception& e) {
        qCCritical(lcAuth, "[auth] refresh failed: %s", e.what());
        return "";
    }
}

void set_token_provider(std::shared_ptr<TokenProvider> provider) {
    std::lock_guard lock(g_provider_mutex);
    g_provider = std::move(provider);
}

std::string _commit_access_token(const std::string& token) {
    const std::string t = trim(token);
    detail::set_memory_token(t);
    std::lock_guard lock(g_flight_mutex);
    g_flight_result = t;
    return t;
}

std::optional<std::string> get_api_access_token() {
    std::optional<std::string> t;
    if (detail::in_refresh()) {
        const std::string cur = get_access_token();
        if (!cur.empty()) t = cur;
    } else {
        t = ensure_fresh_access_token();
    }
    t_last_sent = t.value_or("");
    return t;
}

std::optional<std::string> ensure_fresh_access_token() {
    std::string token = get_access_token();
    std::optional<Json> session;
    if (token.empty()) {
        session = _read_session();
        token = trim(detail::json_text(session->value("access_token", Json(""))));
        if (!token.empty()) detail::set_memory_token(token);
    }
    if (token.empty() || !_looks_like_jwt(token)) return std::nullopt;
    if (!_is_expired(token, PROACTIVE_REFRESH_MARGIN_S)) return token;
    if (!session) session = _read_session();
    if (trim(detail::json_text(session->value("refresh_token", Json("")))).empty()) {
        qCWarning(lcAuth, "[auth] no refresh_token in session — re-login required");
        return token;
    }
    qCInfo(lcAuth, "[auth] access token expired or expiring soon, refreshing proactively");
    // Through the same single flight as the refresh after a 401: two
    // refreshes with one rotating refresh token would spend it twice.
    const std::string fresh = single_flight(token, /*after_401=*/false);
    return fresh.empty() ? token : fresh;
}

std::string refresh_token_flow() { return single_flight(t_last_sent, /*after_401=*/true); }

void install_net_token_hooks() {
    zephra::set_default_token_hooks([] { return get_api_access_token().value_or(""); },
                                    [] { return refresh_token_flow(); });
}

std::string refresh_access_token() {
    detail::RefreshScope scope;
    qCInfo(lcAuth, "[auth] ready to refresh token");
    const Json session = _read_session();
    if (session.empty()) {
        qCWarning(lcAuth, "[auth] cannot read session for refresh");
        return "";
    }
    const std::string refresh = trim(detail::json_text(session.value("refresh_token", Json(""))));
    if (refresh.empty()) {
        qCWarning(lcAuth, "[auth] no refresh_token in session — re-login required");
        return "";
    }
    const std::string issuer = _issuer();
    const std::string client_id = _client_id();
    if (issuer.empty() || client_id.empty()) {
        qCWarning(lcAuth, "[auth] missing Logto issuer/client_id, cannot refresh");
        return "";
    }
    std::string token_endpoint;
    try {
        const Json cfg = _oidc_config(issuer);
        token_endpoint = trim(detail::json_text(cfg.value("token_endpoint", Json(""))));
    } catch (const std::exception& e) {
        qCWarning(lcAuth, "[auth] OIDC config failed: %s", e.what());
        return "";
    }
    if (token_endpoint.empty()) {
        qCWarning(lcAuth, "[auth] no token_endpoint in OIDC config");
        return "";
    }
    QueryParams form = {{"grant_type", "refresh_token"},
                        {"refresh_token", refresh},
                        {"client_id", client_id},
                        {"scope", "openid profile"},
                        {"resource", _api_resource()}};
    if (const std::string secret = _client_secret(); !secret.empty()) form.emplace_back("client_secret", secret);
    HttpReply r;
    try {
        r = _logto_request("POST", token_endpoint, form,
                           Headers{{"Content-Type", "application/x-www-form-urlencoded"}});
    } catch (const std::exception& e) {
        qCWarning(lcAuth, "[auth] refresh_token HTTP error: %s", e.what());
        return "";
    }
    if (r.status >= 400) {
        qCWarning(lcAuth, "[auth] refresh_token rejected: HTTP %d %s", r.status,
                  utils::cut_code_points(r.text(), 300).c_str());
        return "";
    }
    Json body;
    try {
        body = utils::parse_json_limited(r.body);
    } catch (const std::exception&) {
    }
    if (!body.is_object()) {
        qCWarning(lcAuth, "[auth] refresh_token response is not JSON");
        return "";
    }
    const std::string access = trim(detail::json_text(body.value("access_token", Json(""))));
    if (!_looks_like_jwt(access)) {
        qCWarning(lcAuth, "[auth] refresh_token response has no JWT access_token");
        return "";
    }
    std::string new_refresh = trim(detail::json_text(body.value("refresh_token", Json(""))));
    if (new_refresh.empty()) new_refresh = refresh;
    const auto expires_at = detail::expiry_from(body);
    const std::string saved_id = trim(detail::json_text(session.value("user_id", Json(""))));
    detail::set_memory_token(access);
    const auto [name, id] = _canonical_identity(
        access, std::nullopt, trim(detail::json_text(session.value("username", Json("")))), saved_id);
    if (!saved_id.empty() && !id.empty() && saved_id != id) paths::migrate_user_data_dir(saved_id, id);
    _activate_and_save(name, id, access, new_refresh, expires_at);
    const std::string committed = _commit_access_token(access);
    qCInfo(lcAuth, "[auth] access token refreshed successfully, new refresh token updated");
    return committed;
}

SessionRestore begin_session_restore() {
    SessionRestore r;
    const Json s = _read_session();
    if (s.empty()) return r;
    const Json jname = s.value("username", Json());
    const Json jid = s.value("user_id", Json());
    r.saved_username = jname.is_string() ? jname.get<std::string>() : detail::json_text(jname);
    r.saved_user_id = jid.is_string() ? jid.get<std::string>() : detail::json_text(jid);
    if (r.saved_username.empty() || r.saved_user_id.empty()) return r;
    const std::string token = trim(detail::json_text(s.value("access_token", Json(""))));
    r.access_token = token;
    r.has_refresh_token = !trim(detail::json_text(s.value("refresh_token", Json("")))).empty();
    const bool jwt = _looks_like_jwt(token);

    if (!token.empty() && !jwt && r.has_refresh_token) {
        // A refresh, and one more when it fails.
        r.refresh_attempts = 2;
    } else if (jwt && _is_expired(token, 0) && r.has_refresh_token) {
        qCInfo(lcAuth, "[auth] session access token expired, refreshing on load");
        r.refresh_attempts = 2;
    } else if (jwt && _is_expired(token, 0)) {
        qCWarning(lcAuth, "[auth] session JWT expired and no refresh_token — need browser re-login");
        return r;
    } else if (!jwt) {
        if (!r.has_refresh_token) {
            qCWarning(lcAuth, "[auth] session unusable (no JWT access_token; refresh_token=no) — need browser re-login");
            return r;
        }
        r.refresh_attempts = 1;
    }
    r.start = r.refresh_attempts > 0 ? SessionRestore::Start::Refreshing : SessionRestore::Start::SignedIn;
    return r;
}

void activate_saved_session(const SessionRestore& r) {
    if (r.start != SessionRestore::Start::SignedIn) return;
    detail::set_memory_token(r.access_token);
    {
        std::lock_guard lock(detail::session_mutex());
        paths::set_current_user(r.saved_username, r.saved_user_id);
    }
    auth_hooks().start_mcp_server();
}

void resolve_session_restore(SessionRestore& r) {
    r.resolved = true;
    r.usable = false;
    if (r.start == SessionRestore::Start::SignedOut) return;
    // The token is in memory already: activate_saved_session() or
    // load_session() put the saved one there, a refresh commits its own. It
    // is not set again here, so a logout meanwhile is not undone.
    std::string token = r.access_token;
    if (r.start == SessionRestore::Start::Refreshing) {
        token.clear();
        for (int i = 0; i < r.refresh_attempts && !_looks_like_jwt(token); ++i) token = refresh_access_token();
        if (!_looks_like_jwt(token)) {
            qCWarning(lcAuth, "[auth] session unusable (no JWT access_token; refresh_token=yes) — need browser re-login");
            return;
        }
    }
    r.access_token = token;
    r.identity = _canonical_identity(token, std::nullopt, r.saved_username, r.saved_user_id);
    r.usable = true;
}

bool finish_session_restore(const SessionRestore& r) {
    if (!r.resolved || !r.usable) return false;
    const auto& [name, id] = r.identity;
    if (id != r.saved_user_id || name != r.saved_username) {
        qCInfo(lcAuth, "[auth] repaired session identity (%s -> %s)", detail::quoted(r.saved_user_id).c_str(),
               detail::quoted(id).c_str());
        if (!r.saved_user_id.empty() && !id.empty() && r.saved_user_id != id)
            paths::migrate_user_data_dir(r.saved_user_id, id);
        _patch_session_identity(name, id);
    }
    {
        std::lock_guard lock(detail::session_mutex());
        paths::set_current_user(name, id);
    }
    auth_hooks().start_mcp_server();
    return true;
}

bool load_session() {
    SessionRestore r = begin_session_restore();
    if (r.start == SessionRestore::Start::SignedOut) return false;
    if (r.start == SessionRestore::Start::SignedIn) detail::set_memory_token(r.access_token);
    resolve_session_restore(r);
    return finish_session_restore(r);
}

}  // namespace zephra::auth
