// Browser sign-in: authorization code with PKCE (S256) and a loopback
// listener for the redirect.

#include "app/account/auth_internal.h"
#include "app/utils/json_parse.h"

#include "app/i18n/i18n.h"
#include "app/utils/ascii.h"
#include "app/utils/http_pool.h"
#include "app/utils/text.h"
#include "app/net/form_encoding.h"
#include "app/net/wire_line.h"

#include <httplib.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <vector>

#include <QByteArray>
#include <QUrl>

#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <thread>

namespace zephra::auth {

using utils::trim;

namespace {

constexpr double kLoginTimeoutS = 180.0;

std::mutex g_timeout_mutex;
std::optional<double> g_timeout_override;

std::mutex g_pending_mutex;
std::string g_pending_url;

void set_pending(const std::string& url) {
    std::lock_guard lock(g_pending_mutex);
    g_pending_url = url;
}

// One-slot queue from the listener to the waiting sign-in: the first outcome
// stays, later ones are dropped while the slot is full.
struct Outcome {
    std::string kind;   // "code" or "error"
    std::string value;
};

class OutcomeSlot final {
public:
    void offer(Outcome o) {
        {
            std::lock_guard lock(m_);
            if (slot_) return;
            slot_ = std::move(o);
        }
        cv_.notify_all();
    }
    std::optional<Outcome> wait_for(std::chrono::milliseconds d) {
        std::unique_lock lock(m_);
        cv_.wait_for(lock, d, [&] { return slot_.has_value(); });
        return slot_;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::optional<Outcome> slot_;
};

// The loopback listener of the running sign-in.
struct Listener {
    httplib::Server server;
    std::thread thread;
    std::shared_ptr<OutcomeSlot> outcomes = std::make_shared<OutcomeSlot>();
};

std::mutex g_server_mutex;
std::shared_ptr<Listener> g_server;

void shut_down(const std::shared_ptr<Listener>& l) {
    if (!l) return;
    try {
        l->server.stop();
    } catch (const std::exception& e) {
        qCDebug(lcAuth, "[auth] callback server shutdown: %s", e.what());
    }
    try {
        if (l->thread.joinable()) l->thread.join();
    } catch (const std::exception& e) {
        qCDebug(lcAuth, "[auth] callback server close: %s", e.what());
    }
}

std::shared_ptr<Listener> take_listener() {
    std::lock_guard lock(g_server_mutex);
    return std::exchange(g_server, nullptr);
}

void put_page(httplib::Response& res, int status, const std::string& body) {
    res.status = status;
    res.set_content(body, "text/html; charset=utf-8");
}

// The first non-blank value of a query parameter.
std::string query_value(const httplib::Request& req, const std::string& key) {
    auto range = req.params.equal_range(key);
    for (auto it = range.first; it != range.second; ++it)
        if (!it->second.empty()) return it->second;
    return "";
}
bool has_query_value(const httplib::Request& req, const std::string& key) { return !query_value(req, key).empty(); }

// Equal texts, compared in time independent of where they differ.
bool same_secret(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    unsigned char d = 0;
    for (size_t i = 0; i < a.size(); ++i) d |= static_cast<unsigned char>(a[i] ^ b[i]);
    return d == 0;
}

std::string random_urlsafe(size_t n) {
    std::string bytes(n, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(n)) != 1)
        throw std::runtime_error("no random bytes available");
    return _base64url(bytes);
}

// Starts the listener for `redirect_uri` and puts it into the slot.
AuthResult start_listener(const std::string& redirect_uri, const std::string& expected_state) {
    const QUrl u(QString::fromStdString(redirect_uri), QUrl::StrictMode);
    const std::string scheme = u.scheme().toLower().toStdString();
    const std::string host = u.host().toLower().toStdString();
    const int port = u.port(80);
    if (!u.isValid() || scheme != "http" || (host != "localhost" && host != "127.0.0.1") || port < 1 ||
        port > 65535)
        return {false, tr("auth.err_callback_uri")};
    std::string expected_path = u.path().toStdString();
    if (expected_path.empty()) expected_path = "/";

    auto l = std::make_shared<Listener>();
    // One request per connection: a browser that keeps its connection open
    // must not hold the listener's shutdown back.
    l->server.set_keep_alive_max_count(1);
    // Short waits for the request and its header: an idle connection gives
    // its worker back within a second.
    l->server.set_keep_alive_timeout(1);
    l->server.set_read_timeout(1, 0);
    l->server.set_write_timeout(1, 0);
    // Newest connection first: idle local connections (a port scanner, a
    // stuck client, a flood) are old by the time the browser's redirect
    // arrives, so it does not wait behind them.
    l->server.new_task_queue = [] {
        return new utils::GrowingTaskQueue(4, 256, utils::GrowingTaskQueue::Order::NewestFirst);
    };
    auto outcomes = l->outcomes;
    // The browser names the address it was sent to; any other name (a web
    // page reaching us through a name that resolves to loopback) is refused.
    const std::string port_text = std::to_string(port);
    std::vector<std::string> our_hosts = {"127.0.0.1:" + port_text, host + ":" + port_text};
    if (port == 80) our_hosts.insert(our_hosts.end(), {"127.0.0.1", host});
    l->server.Get(R"(.*)", [outcomes, expected_path, expected_state, our_hosts](const httplib::Request& req,
                                                                               httplib::Response& res) {
        const std::string asked_host = utils::ascii_lower(req.get_header_value("Host"));
        if (std::find(our_hosts.begin(), our_hosts.end(), asked_host) == our_hosts.end())
            return put_page(res, 400, "<h3>Bad Request</h3>");
        // Only the expected path with the expected state may end or steer the
        // sign-in; anything else (a page icon, a stray local process, a web
        // page) is answered and otherwise ignored.
        if (req.path != expected_path) return put_page(res, 404, "<h3>Not Found</h3>");
        if (!same_secret(query_value(req, "state"), expected_state))
            return put_page(res, 400, "<h3>状态校验失败，请重试。</h3>");
        if (has_query_value(req, "error")) {
            outcomes->offer({"error", query_value(req, "error")});
            return put_page(res, 200, "<h3>登录失败，请返回客户端重试。</h3>");
        }
        if (!has_query_value(req, "code")) {
            outcomes->offer({"error", "missing_code"});
            return put_page(res, 200, "<h3>缺少授权码，请重试。</h3>");
        }
        outcomes->offer({"code", query_value(req, "code")});
        put_page(res, 200, "<h3>登录成功，可以关闭此页面并返回客户端。</h3>");
    });
    // Address reuse lets a new listener bind at once after the previous one
    // closed; no other process can listen on the callback port beside us.
    if (!utils::bind_loopback(l->server, port)) return {false, tr("auth.err_callback_uri")};
    l->thread = std::thread([srv = l] { srv->server.listen_after_bind(); });
    std::shared_ptr<Listener> previous;
    {
        std::lock_guard lock(g_server_mutex);
        previous = std::exchange(g_server, l);
    }
    shut_down(previous);
    return {true, ""};
}

// Waits for the listener's outcome; always shuts the listener down.
AuthResult await_code(double timeout_s) {
    std::shared_ptr<OutcomeSlot> outcomes;
    {
        std::lock_guard lock(g_server_mutex);
        if (g_server) outcomes = g_server->outcomes;
    }
    AuthResult result{false, tr("auth.err_login_cancelled")};
    if (outcomes) {
        using clock = std::chrono::steady_clock;
        const auto deadline = clock::now() + std::chrono::milliseconds(static_cast<long long>(std::max(0.0, timeout_s) * 1000));
        result = {false, tr("auth.err_callback_timeout")};
        for (;;) {
            if (_login_cancelled()) {
                result = {false, tr("auth.err_login_cancelled")};
                break;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
            if (left.count() <= 0) break;
            if (auto o = outcomes->wait_for(std::min(left, std::chrono::milliseconds(1000)))) {
                if (o->kind == "code") {
                    result = {true, o->value};
                } else {
                    result = {false, tr("auth.err_login_failed", {{"detail", o->value}})};
                }
                break;
            }
        }
    }
    shut_down(take_listener());
    return result;
}

double login_timeout() {
    std::lock_guard lock(g_timeout_mutex);
    return g_timeout_override.value_or(kLoginTimeoutS);
}

// The provider's endpoints used by a sign-in.
struct LoginEndpoints {
    std::string authorization;
    std::string token;
    std::string userinfo;
};

// The endpoints from the provider's discovery document; `failure` receives
// the text to show when they cannot be had.
std::optional<LoginEndpoints> discover_endpoints(const std::string& issuer, AuthResult& failure) {
    Json cfg;
    try {
        cfg = detail::oidc_config(issuer, /*for_login=*/true);
    } catch (const BackendError& e) {
        failure = {false, e.what()};
        return std::nullopt;
    }
    LoginEndpoints ep;
    ep.authorization = trim(detail::json_text(cfg.value("authorization_endpoint", Json(""))));
    ep.token = trim(detail::json_text(cfg.value("token_endpoint", Json(""))));
    if (ep.authorization.empty() || ep.token.empty()) {
        failure = {false, tr("auth.err_server")};
        return std::nullopt;
    }
    ep.userinfo = trim(detail::json_text(cfg.value("userinfo_endpoint", Json(""))));
    return ep;
}

// The browser sent to the sign-in page and the redirect awaited: the code,
// or why there is none.
AuthResult wait_for_redirect(const std::string& url, const std::string& redirect_uri, const std::string& state) {
    set_pending(url);
    // The listener is up before the browser is asked to open the page, so
    // that a fast redirect cannot arrive at a closed port.
    AuthResult waited = start_listener(redirect_uri, state);
    if (waited.first) {
        if (!auth_hooks().open_browser(url)) {
            // The pending link can still be copied into another browser, so
            // the sign-in keeps waiting for its redirect.
            qCWarning(lcAuth, "[auth] could not open the default browser; waiting for the copied link");
            waited = await_code(login_timeout());
            if (!waited.first && waited.second == tr("auth.err_callback_timeout"))
                waited.second = tr("auth.err_open_browser", {{"url", url}});
        } else {
            waited = await_code(login_timeout());
        }
    }
    set_pending("");
    return waited;
}

struct LoginTokens {
    std::string access;
    std::string refresh;
    std::optional<long long> expires_at;
};

// The code exchanged for the tokens; `failure` receives the text to show
// when the answer is refused or holds no usable access token.
std::optional<LoginTokens> exchange_code(const std::string& token_endpoint, const std::string& client_id,
                                         const std::string& code, const std::string& redirect_uri,
                                         const std::string& verifier, AuthResult& failure) {
    QueryParams form = {{"grant_type", "authorization_code"}, {"client_id", client_id}, {"code", code},
                        {"redirect_uri", redirect_uri},       {"code_verifier", verifier}, {"resource", _api_resource()}};
    if (const std::string secret = _client_secret(); !secret.empty()) form.emplace_back("client_secret", secret);
    HttpReply r;
    try {
        r = _logto_request("POST", token_endpoint, form, Headers{{"Content-Type", "application/x-www-form-urlencoded"}},
                           /*for_login=*/true);
    } catch (const BackendError& e) {
        failure = {false, e.what()};
        return std::nullopt;
    }
    if (r.status >= 400) {
        failure = {false, tr("auth.err_login_failed", {{"detail", r.status}})};
        return std::nullopt;
    }
    Json body;
    try {
        body = utils::parse_json_limited(r.body);
    } catch (const std::exception&) {
        // An unreadable answer is refused just below.
    }
    LoginTokens tokens;
    if (body.is_object()) tokens.access = trim(detail::json_text(body.value("access_token", Json(""))));
    if (!body.is_object() || !_looks_like_jwt(tokens.access)) {
        failure = {false, tr("auth.err_server")};
        return std::nullopt;
    }
    tokens.refresh = trim(detail::json_text(body.value("refresh_token", Json(""))));
    tokens.expires_at = detail::expiry_from(body);
    return tokens;
}

// The provider's user record, when it has an endpoint for it and answers;
// the identity is taken from the token otherwise.
std::optional<Json> fetch_userinfo(const std::string& userinfo_endpoint, const std::string& access) {
    if (userinfo_endpoint.empty()) return std::nullopt;
    try {
        const HttpReply u = _logto_request("GET", userinfo_endpoint, std::nullopt,
                                           Headers{{"Authorization", "Bearer " + access}}, /*for_login=*/true);
        if (u.status >= 400) return std::nullopt;
        try {
            Json v = utils::parse_json_limited(u.body);
            if (v.is_object()) return v;
        } catch (const std::exception&) {
            // An unreadable record counts as none.
        }
    } catch (const std::exception& e) {
        qCWarning(lcAuth, "[auth] userinfo fetch failed: %s", e.what());
    }
    return std::nullopt;
}

AuthResult browser_flow() {
    const std::string issuer = _issuer();
    const std::string client_id = _client_id();
    const std::string redirect_uri = _redirect_uri();
    if (issuer.empty() || client_id.empty()) return {false, tr("auth.err_missing_logto_config")};
    if (_login_cancelled()) return {false, tr("auth.err_login_cancelled")};

    AuthResult failure;
    const auto endpoints = discover_endpoints(issuer, failure);
    if (!endpoints) return failure;

    const std::string state = random_urlsafe(24);
    const auto [verifier, challenge] = _pkce_pair();
    const std::string url = _authorize_url(endpoints->authorization, state, challenge);
    if (_login_cancelled()) return {false, tr("auth.err_login_cancelled")};

    const AuthResult waited = wait_for_redirect(url, redirect_uri, state);
    if (!waited.first) return waited;
    const auto tokens = exchange_code(endpoints->token, client_id, waited.second, redirect_uri, verifier, failure);
    if (!tokens) return failure;
    detail::set_memory_token(tokens->access);

    const std::optional<Json> userinfo = fetch_userinfo(endpoints->userinfo, tokens->access);
    const auto [name, id] = _canonical_identity(tokens->access, userinfo);
    _activate_and_save(name, id, tokens->access, tokens->refresh, tokens->expires_at);
    return {true, id};
}

}  // namespace

namespace detail {

void reset_browser_state() {
    shut_down(take_listener());
    set_pending("");
}

}  // namespace detail

void set_login_timeout_for_tests(std::optional<double> seconds) {
    std::lock_guard lock(g_timeout_mutex);
    g_timeout_override = seconds;
}

std::string _base64url(std::string_view bytes) {
    QByteArray b = QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size()))
                       .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    return b.toStdString();
}

std::string _pkce_challenge(const std::string& verifier) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
    return _base64url(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

std::pair<std::string, std::string> _pkce_pair() {
    std::string verifier = random_urlsafe(64);
    std::string challenge = _pkce_challenge(verifier);
    return {std::move(verifier), std::move(challenge)};
}

std::string _authorize_url(const std::string& authorization_endpoint, const std::string& state,
                           const std::string& code_challenge) {
    const QueryParams params = {
        {"client_id", _client_id()},       {"redirect_uri", _redirect_uri()},
        {"response_type", "code"},         {"scope", _scopes()},
        {"state", state},                  {"code_challenge", code_challenge},
        {"code_challenge_method", "S256"}, {"resource", _api_resource()},
        {"prompt", "login"}};
    return authorization_endpoint + "?" + net::form_encode_pairs(params);
}

AuthResult _wait_for_code(const std::string& redirect_uri, const std::string& expected_state, double timeout_s) {
    AuthResult started = start_listener(redirect_uri, expected_state);
    if (!started.first) return started;
    return await_code(timeout_s);
}

AuthResult login_with_browser() {
    detail::set_cancelled(false);
    try {
        return browser_flow();
    } catch (const BackendError& e) {
        set_pending("");
        return {false, e.what()};
    } catch (const std::exception& e) {
        set_pending("");
        qCCritical(lcAuth, "[auth] browser login failed: %s", e.what());
        return {false, connect_error_message(std::current_exception())};
    }
}

std::string get_pending_login_url() {
    std::lock_guard lock(g_pending_mutex);
    return g_pending_url;
}

void cancel_browser_login() {
    detail::set_cancelled(true);
    set_pending("");
    shut_down(take_listener());
}

}  // namespace zephra::auth
