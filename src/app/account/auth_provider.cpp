// Requests to the OIDC identity provider: settings, discovery, the request
// function, the sign-in's cancel flag.

#include "app/account/auth_internal.h"
#include "app/utils/json_parse.h"

#include "app/i18n/i18n.h"
#include "app/net/net_transport.h"
#include "app/utils/text.h"
#include "app/net/wire_line.h"
#include "app/net/wire_settings.h"

#include <atomic>
#include <map>

namespace zephra::auth {

namespace {

std::mutex g_settings_mutex;
std::optional<ProviderSettings> g_settings_override;

std::mutex g_discovery_mutex;
std::map<std::string, Json> g_discovery;

std::atomic<bool> g_cancelled{false};

std::string strip_slashes(std::string s) {
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

ProviderSettings settings() {
    std::lock_guard lock(g_settings_mutex);
    return g_settings_override ? *g_settings_override : build_provider_settings();
}

}  // namespace

namespace detail {

void reset_provider_state() {
    {
        std::lock_guard lock(g_discovery_mutex);
        g_discovery.clear();
    }
    g_cancelled = false;
}

void set_cancelled(bool v) { g_cancelled = v; }

}  // namespace detail

ProviderSettings build_provider_settings() {
    ProviderSettings s;
    s.issuer = wire_settings::LOGTO_ISSUER;
    s.client_id = wire_settings::LOGTO_CLIENT_ID;
    s.client_secret = wire_settings::LOGTO_CLIENT_SECRET;
    s.scopes = wire_settings::LOGTO_SCOPES;
    s.resource = wire_settings::LOGTO_RESOURCE;
    s.redirect_uri = wire_settings::LOGTO_REDIRECT_URI;
    s.redirect_port = wire_settings::LOGTO_REDIRECT_PORT;
    s.redirect_path = wire_settings::LOGTO_REDIRECT_PATH;
    return s;
}

void set_provider_settings_for_tests(std::optional<ProviderSettings> s) {
    std::lock_guard lock(g_settings_mutex);
    g_settings_override = std::move(s);
}

std::string _issuer() { return strip_slashes(settings().issuer); }
std::string _client_id() { return settings().client_id; }
std::string _client_secret() { return settings().client_secret; }
std::string _scopes() { return settings().scopes; }

std::string _api_resource() {
    const std::string r = strip_slashes(settings().resource);
    if (!r.empty()) return r;
    return strip_slashes(BUILD_CONFIG.api_base_url) + "/api";
}

std::string _redirect_uri() {
    const ProviderSettings s = settings();
    if (!s.redirect_uri.empty()) return s.redirect_uri;
    std::string path = s.redirect_path;
    if (path.empty() || path[0] != '/') path = "/" + path;
    return "http://127.0.0.1:" + std::to_string(s.redirect_port) + path;
}

bool _login_cancelled() { return g_cancelled.load(); }

HttpReply _logto_request(const std::string& method, const std::string& url, const std::optional<QueryParams>& data,
                         const std::optional<Headers>& headers, bool for_login) {
    if (for_login && _login_cancelled()) throw BackendError(tr("auth.err_login_cancelled"));
    net::TransportRequest req;
    req.method = method;
    req.url = url;
    if (headers) req.headers = *headers;
    if (data) req.body.data = *data;
    req.timeout = Timeout(5.0, 12.0, 10.0, 5.0);
    req.trust_env = trust_env_for(url);
    req.connect_retries = 0;
    try {
        return net::perform(req);
    } catch (const TransportError&) {
        std::throw_with_nested(BackendError(connect_error_message(std::current_exception())));
    }
}

Json _oidc_config(const std::string& issuer) { return detail::oidc_config(issuer, false); }

Json detail::oidc_config(const std::string& issuer, bool for_login) {
    {
        std::lock_guard lock(g_discovery_mutex);
        auto it = g_discovery.find(issuer);
        if (it != g_discovery.end()) return it->second;
    }
    const std::string url = issuer + "/oidc/.well-known/openid-configuration";
    const HttpReply r = _logto_request("GET", url, std::nullopt, std::nullopt, for_login);
    const std::string text = r.text();
    if (r.status >= 400)
        throw BackendError("GET " + url + " -> HTTP " + std::to_string(r.status) + ": " +
                               utils::cut_code_points(text, 300),
                           r.status);
    Json doc;
    try {
        doc = utils::parse_json_limited(r.body);
    } catch (const std::exception&) {
        throw BackendError("GET " + url + " returned non-JSON: " + utils::cut_code_points(text, 200));
    }
    if (!doc.is_object()) throw BackendError(tr("auth.err_server"));
    std::lock_guard lock(g_discovery_mutex);
    g_discovery[issuer] = doc;
    return doc;
}

}  // namespace zephra::auth
