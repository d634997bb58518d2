// Browser sign-in: authorization code with PKCE (S256) and a loopback
// listener for the redirect.
//
// The authorize link (with its state and code challenge) never appears on a
// command line, where any local user can read it: the browser is handed a
// one-time start link on the loopback listener instead, which answers once
// with a redirect to the authorize link and sets a cookie for the loopback
// host; the redirect back is accepted only with that cookie. Whoever reads
// the opener's command line learns only the start link's nonce; when it uses
// the nonce first, the user's browser finds the link spent, gets an error
// page, and the sign-in ends with a clear message instead of going on with
// an account the user never chose.

#include "app/account/auth_internal.h"
#include "app/utils/json_parse.h"

#include "app/i18n/i18n.h"
#include "app/utils/ascii.h"
#include "app/utils/loopback_http.h"
#include "app/utils/text.h"
#include "app/net/form_encoding.h"
#include "app/net/wire_line.h"
#include "app/platform/socket_owner.h"

#include <httplib.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <vector>

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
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
    enum class Kind {
        code,     // value: the authorization code
        error,    // value: the provider's error code, or what was missing
        stopped,  // value: the message that ends the sign-in
    };
    Kind kind;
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

// Only this user's programs (the browser the sign-in opened) may use the
// links: another local user who read the start link from the opener's
// command line gets nothing, spends nothing and cannot end the wait. The
// caller is looked up as soon as the connection is accepted, so another
// user's connections never hold a worker, however slowly they send.
bool caller_allowed(socket_t sock) {
    const auto here = platform::connected_ends(static_cast<std::intptr_t>(sock));
    if (!here) return false;
    platform::OwnerAnswer owner;
    if (platform::caller_is_this_user({here->remote_host, here->remote_port, here->local_host, here->local_port},
                                      &owner))
        return true;
    qCDebug(lcAuth, "[auth] refused a caller that is not this user's: %s", owner.detail.c_str());
    return false;
}

constexpr char kForbiddenReply[] =
    "HTTP/1.1 403 Forbidden\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 18\r\n"
    "Connection: close\r\n\r\n<h3>Forbidden</h3>";

utils::LoopbackHttp::Settings listener_settings() {
    utils::LoopbackHttp::Settings s;
    // Newest connection first: idle local connections (a port scanner, a
    // stuck client, a flood) are old by the time the browser's redirect
    // arrives, so it does not wait behind them.
    s.first_workers = 4;
    s.max_workers = 256;
    // The whole request head within two seconds, however it trickles in.
    s.head_wait = std::chrono::seconds(2);
    s.admit = caller_allowed;
    s.refusal = kForbiddenReply;
    return s;
}

// The loopback listener of the running sign-in.
struct Listener {
    utils::LoopbackHttp server{listener_settings()};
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

// A page whose text follows the interface language.
std::string message_page(const std::string& text) {
    return "<h3>" + QString::fromStdString(text).toHtmlEscaped().toStdString() + "</h3>";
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
bool same_secret(std::string_view a, std::string_view b) {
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

// The cookie the start link sets; the redirect back must carry it.
constexpr char kCookieName[] = "zephra_sign_in";

// One start link: its nonce, spent by the first request that names it.
struct StartLink {
    std::string nonce;
    std::atomic<bool> used{false};
};

// What the listener of one sign-in knows: where the start links lead, the
// state and cookie the redirect back must carry.
struct Gate {
    std::string authorize_url;
    std::string state;
    std::string cookie;
    std::string callback_path;
    std::string start_path;
    long long cookie_seconds = 0;
    // The opener's link and the one shown for copying: a browser other than
    // the default one can still be given a link that was never spent.
    StartLink for_opener;
    StartLink for_copying;
};

// The start link a request names, or null.
StartLink* named_link(Gate& gate, const std::string& nonce) {
    // Both compared, each in constant time.
    const bool opener = same_secret(nonce, gate.for_opener.nonce);
    const bool copying = same_secret(nonce, gate.for_copying.nonce);
    if (opener) return &gate.for_opener;
    if (copying) return &gate.for_copying;
    return nullptr;
}

void answer_start(Gate& gate, OutcomeSlot& outcomes, const httplib::Request& req, httplib::Response& res) {
    // cpp-httplib hands HEAD to this handler too; only a real visit (GET)
    // spends a link.
    if (req.method != "GET") return put_page(res, 405, "<h3>Method Not Allowed</h3>");
    StartLink* link = named_link(gate, query_value(req, "n"));
    if (!link) return put_page(res, 404, "<h3>Not Found</h3>");
    res.set_header("Cache-Control", "no-store");
    if (link->used.exchange(true)) {
        // Spent before: by another program that read the link, or by a
        // second visit. Nobody can tell which browser was the user's, so
        // the sign-in ends here, visibly.
        const std::string text = tr("auth.err_link_reused");
        outcomes.offer({Outcome::Kind::stopped, text});
        return put_page(res, 409, message_page(text));
    }
    res.status = 302;
    res.set_header("Location", gate.authorize_url);
    res.set_header("Set-Cookie", std::string(kCookieName) + "=" + gate.cookie + "; Path=" + gate.callback_path +
                                     "; Max-Age=" + std::to_string(gate.cookie_seconds) +
                                     "; HttpOnly; SameSite=Lax");
}

// True when one of the request's Cookie headers carries the gate's cookie.
bool carries_cookie(const Gate& gate, const httplib::Request& req) {
    const auto range = req.headers.equal_range("Cookie");
    for (auto it = range.first; it != range.second; ++it)
        if (_cookie_header_has(it->second, kCookieName, gate.cookie)) return true;
    return false;
}

void answer_callback(const Gate& gate, OutcomeSlot& outcomes, const httplib::Request& req, httplib::Response& res) {
    // Only the expected state may end or steer the sign-in; anything else (a
    // stray local process, a web page) is answered and otherwise ignored.
    if (!same_secret(query_value(req, "state"), gate.state))
        return put_page(res, 400, "<h3>状态校验失败，请重试。</h3>");
    // The state is known only to whoever used a start link, and that
    // browser holds the cookie. A browser that dropped it (cookies refused
    // for the loopback address) cannot finish; saying so beats waiting.
    if (!carries_cookie(gate, req)) {
        const std::string text = tr("auth.err_sign_in_cookie");
        outcomes.offer({Outcome::Kind::stopped, text});
        return put_page(res, 400, message_page(text));
    }
    res.set_header("Set-Cookie", std::string(kCookieName) + "=; Path=" + gate.callback_path +
                                     "; Max-Age=0; HttpOnly; SameSite=Lax");
    res.set_header("Cache-Control", "no-store");
    if (has_query_value(req, "error")) {
        outcomes.offer({Outcome::Kind::error, query_value(req, "error")});
        return put_page(res, 200, "<h3>登录失败，请返回客户端重试。</h3>");
    }
    if (!has_query_value(req, "code")) {
        outcomes.offer({Outcome::Kind::error, "missing_code"});
        return put_page(res, 200, "<h3>缺少授权码，请重试。</h3>");
    }
    outcomes.offer({Outcome::Kind::code, query_value(req, "code")});
    put_page(res, 200, "<h3>登录成功，可以关闭此页面并返回客户端。</h3>");
}

// Starts the listener for `redirect_uri`, puts it into the slot and fills
// `links`.
AuthResult start_listener(const std::string& redirect_uri, const std::string& authorize_url,
                          const std::string& expected_state, double timeout_s, StartLinks& links) {
    const QUrl u(QString::fromStdString(redirect_uri), QUrl::StrictMode);
    const std::string scheme = u.scheme().toLower().toStdString();
    const std::string host = u.host().toLower().toStdString();
    const int port = u.port(80);
    if (!u.isValid() || scheme != "http" || (host != "localhost" && host != "127.0.0.1") || port < 1 ||
        port > 65535)
        return {false, tr("auth.err_callback_uri")};
    auto gate = std::make_shared<Gate>();
    gate->authorize_url = authorize_url;
    gate->state = expected_state;
    gate->cookie = random_urlsafe(32);
    gate->callback_path = u.path().toStdString();
    if (gate->callback_path.empty()) gate->callback_path = "/";
    gate->start_path = gate->callback_path == "/start" ? "/start-sign-in" : "/start";
    gate->cookie_seconds = std::max<long long>(1, static_cast<long long>(std::ceil(std::max(0.0, timeout_s))));
    gate->for_opener.nonce = random_urlsafe(24);
    gate->for_copying.nonce = random_urlsafe(24);

    auto l = std::make_shared<Listener>();
    httplib::Server& http = l->server.http();
    // Each read of a body and each write wait at most a second.
    http.set_read_timeout(1, 0);
    http.set_write_timeout(1, 0);
    auto outcomes = l->outcomes;
    // The browser names the address it was sent to; any other name (a web
    // page reaching us through a name that resolves to loopback) is refused.
    const std::string port_text = std::to_string(port);
    std::vector<std::string> our_hosts = {"127.0.0.1:" + port_text, host + ":" + port_text};
    if (port == 80) our_hosts.insert(our_hosts.end(), {"127.0.0.1", host});
    http.Get(R"(.*)", [outcomes, gate, our_hosts](const httplib::Request& req, httplib::Response& res) {
        // The caller was found to be this user's when it was accepted.
        const std::string asked_host = utils::ascii_lower(req.get_header_value("Host"));
        if (std::find(our_hosts.begin(), our_hosts.end(), asked_host) == our_hosts.end())
            return put_page(res, 400, "<h3>Bad Request</h3>");
        if (req.path == gate->start_path) return answer_start(*gate, *outcomes, req, res);
        // Any other path (a page icon, a stray local process) is answered
        // and otherwise ignored.
        if (req.path != gate->callback_path) return put_page(res, 404, "<h3>Not Found</h3>");
        answer_callback(*gate, *outcomes, req, res);
    });
    // Address reuse lets a new listener bind at once after the previous one
    // closed; no other process can listen on the callback port beside us.
    if (l->server.bind(utils::Loopback::ipv4, port) != 0) return {false, tr("auth.err_callback_uri")};
    // A redirect to "localhost" may reach [::1] first: that address on the
    // port must be ours too (where the system has IPv6 loopback), or the
    // browser could hand the start link and the code to another user's
    // program listening there.
    if (host == "localhost") {
        const int error = l->server.bind(utils::Loopback::ipv6, port);
        if (error != 0 && !utils::ipv6_loopback_absent(error)) return {false, tr("auth.err_callback_uri")};
    }
    l->thread = std::thread([srv = l] { srv->server.listen_after_bind(); });
    std::shared_ptr<Listener> previous;
    {
        std::lock_guard lock(g_server_mutex);
        previous = std::exchange(g_server, l);
    }
    shut_down(previous);
    // The start links name the host of the redirect address, so that the
    // cookie they set goes back with the redirect.
    const std::string origin = "http://" + host + ":" + port_text;
    links.for_opener = origin + gate->start_path + "?n=" + gate->for_opener.nonce;
    links.for_copying = origin + gate->start_path + "?n=" + gate->for_copying.nonce;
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
                switch (o->kind) {
                case Outcome::Kind::code:
                    result = {true, o->value};
                    break;
                case Outcome::Kind::error:
                    result = {false, tr("auth.err_login_failed", {{"detail", o->value}})};
                    break;
                case Outcome::Kind::stopped:
                    result = {false, o->value};
                    break;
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
AuthResult wait_for_redirect(const std::string& authorize_url, const std::string& redirect_uri,
                             const std::string& state) {
    bool opened = true;
    std::string copy_link;
    // The listener is up before the browser is asked to open the page, so
    // that a fast visit cannot arrive at a closed port.
    AuthResult waited = _wait_for_code(redirect_uri, authorize_url, state, login_timeout(), [&](const StartLinks& links) {
        copy_link = links.for_copying;
        set_pending(links.for_copying);
        opened = auth_hooks().open_browser(links.for_opener);
        // The pending link can still be copied into another browser, so the
        // sign-in keeps waiting for its redirect.
        if (!opened) qCWarning(lcAuth, "[auth] could not open the default browser; waiting for the copied link");
    });
    if (!opened && !waited.first && waited.second == tr("auth.err_callback_timeout"))
        waited.second = tr("auth.err_open_browser", {{"url", copy_link}});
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
    const std::string authorize_url = _authorize_url(endpoints->authorization, state, challenge);
    if (_login_cancelled()) return {false, tr("auth.err_login_cancelled")};

    const AuthResult waited = wait_for_redirect(authorize_url, redirect_uri, state);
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

AuthResult _wait_for_code(const std::string& redirect_uri, const std::string& authorize_url,
                          const std::string& expected_state, double timeout_s,
                          const std::function<void(const StartLinks&)>& on_listening) {
    StartLinks links;
    AuthResult started = start_listener(redirect_uri, authorize_url, expected_state, timeout_s, links);
    if (!started.first) return started;
    if (on_listening) {
        try {
            on_listening(links);
        } catch (...) {
            shut_down(take_listener());
            throw;
        }
    }
    return await_code(timeout_s);
}

bool _cookie_header_has(std::string_view header, std::string_view name, std::string_view value) {
    // "a=b; c=d": pairs separated by ";", blanks around them ignored, a value
    // may stand in double quotes.
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    bool found = false;
    std::size_t at = 0;
    while (at <= header.size()) {
        std::size_t end = header.find(';', at);
        if (end == std::string_view::npos) end = header.size();
        std::string_view pair = header.substr(at, end - at);
        at = end + 1;
        const std::size_t eq = pair.find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view k = pair.substr(0, eq), v = pair.substr(eq + 1);
        while (!k.empty() && blank(k.front())) k.remove_prefix(1);
        while (!k.empty() && blank(k.back())) k.remove_suffix(1);
        while (!v.empty() && blank(v.front())) v.remove_prefix(1);
        while (!v.empty() && blank(v.back())) v.remove_suffix(1);
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
        // Every pair is looked at, so the time does not tell where it stood.
        if (k == name && !value.empty() && same_secret(v, value)) found = true;
    }
    return found;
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
