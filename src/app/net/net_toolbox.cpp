#include "app/net/net_toolbox.h"
#include "app/net/private/net_toolbox_p.h"
#include "app/utils/json_parse.h"

#include "app/data/crypto.h"
#include "app/i18n/i18n.h"
#include "app/net/net_transport.h"
#include "app/utils/numfmt.h"
#include "app/utils/ascii.h"
#include "app/utils/text.h"
#include "app/diag/version.h"
#include "app/net/wire_settings.h"

#include <QLoggingCategory>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <thread>

Q_LOGGING_CATEGORY(lcNetToolbox, "app.net_toolbox")

namespace zephra {

namespace {

using utils::trim;

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

bool is_absolute(const std::string& url) {
    return starts_with(url, "http://") || starts_with(url, "https://");
}

std::string text_form(const Json& v) { return utils::dump_text(v); }

void log_warning(const std::string& line) { qCWarning(lcNetToolbox, "%s", line.c_str()); }

// Waits `seconds`, in short slices when there is a stop check to ask, so a
// stop ends the wait at once instead of after it.
void default_sleep(int seconds, const StopCheck& stop) {
    if (seconds <= 0) return;
    if (!stop) {
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        return;
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    constexpr auto slice = std::chrono::milliseconds(20);
    while (!stop()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= until) return;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(slice, until - now));
    }
}

struct TokenHooks {
    std::function<std::string()> access_token;
    std::function<std::string()> refresh_token;
};

std::mutex& token_hooks_mutex() {
    static std::mutex m;
    return m;
}

TokenHooks& token_hooks_slot() {
    static TokenHooks t;
    return t;
}

TokenHooks installed_token_hooks() {
    std::lock_guard lock(token_hooks_mutex());
    return token_hooks_slot();
}

NetHooks default_hooks() {
    NetHooks h;
    // The account session's bearer token and refresh, as installed at
    // start-up (set_default_token_hooks); none before that.
    const TokenHooks tokens = installed_token_hooks();
    h.access_token = tokens.access_token;
    if (!h.access_token) h.access_token = [] { return std::string(); };
    h.refresh_token = tokens.refresh_token;
    if (!h.refresh_token) h.refresh_token = [] { return std::string(); };
    h.encrypt_body = [](const Json& v) { return encrypt_body(v); };
    h.decrypt_body = [](const Json& v) -> Json {
        try {
            return decrypt_body(v);
        } catch (const CryptoError& e) {
            if (std::string_view(e.what()).find("authentication failed") != std::string_view::npos)
                throw EnvelopeIntegrityError(e.what());
            throw EnvelopeFormatError(e.what());
        } catch (const Json::exception& e) {
            throw EnvelopeFormatError(e.what());
        }
    };
    h.tr = [](const std::string& key) { return tr(key); };
    h.sleep = default_sleep;
    h.api_base = [] { return BUILD_CONFIG.api_base_url; };
    return h;
}

// Canonical decimal text of a code (Python's int() of it), or nullopt.
std::optional<std::string> code_int_text(const Json& code) {
    if (code.is_boolean()) return std::string(code.get<bool>() ? "1" : "0");
    if (code.is_number_integer()) {
        return code.is_number_unsigned() ? std::to_string(code.get<unsigned long long>())
                                         : std::to_string(code.get<long long>());
    }
    if (code.is_number_float()) {
        const double t = std::trunc(code.get<double>());
        if (!std::isfinite(t)) return std::nullopt;
        if (t == 0) return std::string("0");
        char buf[400];
        std::snprintf(buf, sizeof buf, "%.0f", t);
        return std::string(buf);
    }
    if (code.is_string()) {
        std::string t = trim(code.get<std::string>());
        size_t i = 0;
        bool neg = false;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) neg = t[i++] == '-';
        if (i == t.size()) return std::nullopt;
        for (size_t k = i; k < t.size(); ++k)
            if (t[k] < '0' || t[k] > '9') return std::nullopt;
        while (i + 1 < t.size() && t[i] == '0') ++i;
        std::string digits = t.substr(i);
        if (digits == "0") return digits;
        return (neg ? "-" : "") + digits;
    }
    return std::nullopt;
}

bool code_fails(const Json& code) {
    if (code.is_null()) return false;
    if (code.is_array() || code.is_object()) return true;
    auto t = code_int_text(code);
    if (!t) return true;  // a text that is no decimal integer
    return *t != "0";
}

}  // namespace

// ---------------------------------------------------------------------------

void _log_error(const std::string& line) { qCCritical(lcNetToolbox, "%s", line.c_str()); }

std::string HttpReply::header(std::string_view name) const {
    const std::string n = utils::ascii_lower(name);
    for (const auto& [k, v] : headers)
        if (k == n) return v;
    return "";
}

std::string HttpReply::text() const {
    const std::string cs = net::charset_of(header("content-type"));
    if (cs == "iso-8859-1" || cs == "latin-1" || cs == "latin1") return net::latin1_to_utf8(body);
    return net::utf8_repair(body);
}

Json HttpReply::json() const { return utils::parse_json_limited(body); }

const char* TransportError::kind_name(Kind k) {
    switch (k) {
        case Kind::ConnectError: return "ConnectError";
        case Kind::ConnectTimeout: return "ConnectTimeout";
        case Kind::ReadTimeout: return "ReadTimeout";
        case Kind::ReadError: return "ReadError";
        case Kind::WriteError: return "WriteError";
        case Kind::WriteTimeout: return "WriteTimeout";
        case Kind::RemoteProtocolError: return "RemoteProtocolError";
        case Kind::PoolTimeout: return "PoolTimeout";
        case Kind::ConnectionReset: return "ConnectionResetError";
        case Kind::ConnectionAborted: return "ConnectionAbortedError";
        case Kind::Other: return "TransportError";
    }
    return "TransportError";
}

std::exception_ptr cause_of(const std::exception& e) {
    if (auto* n = dynamic_cast<const std::nested_exception*>(&e)) return n->nested_ptr();
    return nullptr;
}

NetHooks& net_hooks() {
    static NetHooks hooks = default_hooks();
    return hooks;
}

void reset_net_hooks() { net_hooks() = default_hooks(); }

void set_default_token_hooks(std::function<std::string()> access_token, std::function<std::string()> refresh_token) {
    {
        std::lock_guard lock(token_hooks_mutex());
        token_hooks_slot() = TokenHooks{std::move(access_token), std::move(refresh_token)};
    }
    const NetHooks defaults = default_hooks();
    net_hooks().access_token = defaults.access_token;
    net_hooks().refresh_token = defaults.refresh_token;
}

// ---------------------------------------------------------------------------
// Error texts

std::optional<long long> _code_as_integer(const Json& code) {
    auto t = code_int_text(code);
    if (!t) return std::nullopt;
    try {
        return std::stoll(*t);
    } catch (...) {
        return std::nullopt;
    }
}

std::string public_error_text(const std::optional<Json>& code, int status) {
    if (code && !code->is_null()) {
        std::string t;
        if (auto it = code_int_text(*code)) t = *it;
        else if (code->is_string()) t = trim(code->get<std::string>());
        else t = trim(text_form(*code));
        if (!t.empty()) return t + " error";
    }
    if (status != 0) return std::to_string(status) + " error";
    return "error";
}

std::string rate_limit_user_message() { return net_hooks().tr("error.rate_limit"); }

std::string network_failure_message() { return net_hooks().tr("error.network"); }

std::string unreadable_reply_message() { return net_hooks().tr("error.reply_unreadable"); }

bool is_rate_limit_user_message(const std::string& msg) {
    const std::string t = trim(msg);
    if (t.empty()) return false;
    return t == net_hooks().tr("error.rate_limit");
}

std::string _error_message(const Json& body, int status) {
    if (status == 429) return rate_limit_user_message();
    if (body.is_object() && body.contains("code")) return public_error_text(body["code"], status);
    return public_error_text(std::nullopt, status);
}

Json _parse_error_body(const HttpReply& resp) {
    Json value;
    try {
        value = utils::parse_json_limited(resp.body);
    } catch (const Json::exception&) {
        return Json{{"detail", utils::cut_code_points(resp.text(), 500)}};
    }
    if (value.is_object() && (value.contains("payload") || value.contains("encrypted"))) {
        try {
            value = net_hooks().decrypt_body(value);
        } catch (const std::exception&) {
            // A malformed envelope, or one whose integrity check fails, is
            // kept as it came: the error text needs only the status then.
        }
    }
    return value;
}

std::string _status_message(int status) {
    switch (status) {
        case 400: return "Incorrect request parameters";
        case 403: return "Access denied";
        case 404: return "Resource not found";
        case 500: return "Internal server error";
        case 502: return "Gateway error";
        case 503: return "Service unavailable";
        case 504: return "Gateway timeout";
        default: return "Request error (" + std::to_string(status) + ")";
    }
}

bool _has_custom_base(const std::optional<std::string>& base_url) {
    return base_url && !trim(*base_url).empty();
}

std::string _effective_base(const std::optional<std::string>& config_base) {
    if (_has_custom_base(config_base)) return wire_settings::_normalize_url(*config_base);
    return net_hooks().api_base();
}

std::string _app_version_header() {
    const std::string& v = app_version();
    return v.empty() ? std::string("1.0.0") : v;
}

// ---------------------------------------------------------------------------
// Engine set-up

NetToolbox::NetToolbox(const Config& config)
    : base_url_(config.base_url && !config.base_url->empty() ? *config.base_url : BUILD_CONFIG.api_base_url),
      _max_retries(wire_settings::HTTP_MAX_RETRIES) {
    _default_headers["Content-Type"] = "application/json";
    _default_headers["Agent-Server-Version"] = _app_version_header();
    if (config.headers)
        for (const auto& [k, v] : *config.headers) _default_headers[k] = v;
    _default_timeout = config.timeout ? *config.timeout : Timeout(wire_settings::HTTP_TIMEOUT);
}

NetToolbox& NetToolbox::get_instance(const Config& config) {
    static NetToolbox instance(config);
    return instance;
}

NetToolbox& net_toolbox() { return NetToolbox::get_instance(); }

Headers _prepare_headers(const NetToolbox& engine, const RequestOptions& config, const std::string& url) {
    (void)url;
    Headers h = engine.default_headers();
    if (config.headers)
        for (const auto& [k, v] : *config.headers) h[k] = v;
    if (!config.no_auth) {
        const std::string token = net_hooks().access_token();
        if (!token.empty()) {
            h["Authorization"] = "Bearer " + token;
        } else {
            _log_error("[NetToolbox] Failed to get access token");
        }
    }
    return h;
}

std::string full_url(const std::string& url, const RequestOptions& opts) {
    if (is_absolute(url)) return url;
    return _effective_base(opts.base_url) + url;
}

Timeout timeout_for(const NetToolbox& engine, const RequestOptions& opts) {
    if (opts.timeout && !opts.timeout->is_zero()) return *opts.timeout;
    return engine.default_timeout();
}

int _max_retries_for(const NetToolbox& engine, const RequestOptions& opts) {
    return opts.max_retries ? *opts.max_retries : engine.max_retries();
}

bool _use_encryption(const RequestOptions& opts) {
    return opts.encrypt_request ? *opts.encrypt_request : wire_settings::REQUEST_ENCRYPT;
}

std::optional<Json> _prepare_json_body(const std::optional<Json>& json_body, const RequestOptions& opts) {
    if (json_body && json_body->is_object() && _use_encryption(opts) && !json_body->contains("payload") &&
        !json_body->contains("encrypted")) {
        return net_hooks().encrypt_body(*json_body);
    }
    return json_body;
}

std::optional<Json> NetToolbox::prepare_json_body(const std::optional<Json>& json_body,
                                                  std::optional<bool> encrypt_request) const {
    RequestOptions o;
    o.encrypt_request = encrypt_request;
    return _prepare_json_body(json_body, o);
}

// ---------------------------------------------------------------------------
// Retries

bool _can_retry(const NetToolbox& engine, const RequestOptions& opts, const CallState& state) {
    return state._retry_count < _max_retries_for(engine, opts);
}

void _retry_wait(const NetToolbox& engine, const RequestOptions& opts, CallState& state, const char* label,
                 const std::string& reason, const StopCheck& stop) {
    state._retry_count += 1;
    const int delay = state._retry_count;
    log_warning(std::string("[NetToolbox] ") + label + " (" + std::to_string(state._retry_count) + "/" +
                std::to_string(_max_retries_for(engine, opts)) + "): " + reason + ", delay=" + std::to_string(delay) +
                "s");
    net_hooks().sleep(delay, stop);
}

void refresh_after_401(RequestOptions& opts, CallState& state, const std::string& err_msg, const Json& err_body) {
    if (state._auth_retried) throw AuthError(err_msg, 401, err_body);
    state._auth_retried = true;
    const std::string token = net_hooks().refresh_token();
    if (token.empty()) throw AuthError(err_msg, 401, err_body);
    if (!opts.headers) opts.headers = Headers{};
    (*opts.headers)["Authorization"] = "Bearer " + token;
}

// ---------------------------------------------------------------------------
// Envelope

Json _decrypt_json_body(const Json& body) {
    if (body.is_object() && (body.contains("payload") || body.contains("encrypted")))
        return net_hooks().decrypt_body(body);
    return body;
}

namespace {

// An envelope that cannot be opened (altered, sealed with another key, too
// short to hold its nonce and tag, not base64) is a failed exchange like any
// other, not a stray cipher error.
Json opened_envelope(const Json& body, int status) {
    try {
        return _decrypt_json_body(body);
    } catch (const EnvelopeIntegrityError& e) {
        qCWarning(lcNetToolbox, "[NetToolbox] reply envelope failed its check: %s", e.what());
        std::throw_with_nested(AuthError(unreadable_reply_message(), status));
    } catch (const EnvelopeFormatError& e) {
        qCWarning(lcNetToolbox, "[NetToolbox] reply envelope malformed: %s", e.what());
        std::throw_with_nested(AuthError(unreadable_reply_message(), status));
    }
}

}  // namespace

SendResult _unwrap(const HttpReply& resp, const RequestOptions& opts) {
    if (opts.raw_response) return resp;
    const int S = resp.status;
    Json decoded;
    if (opts.unwrap_data && !*opts.unwrap_data) {
        try {
            decoded = utils::parse_json_limited(resp.body);
        } catch (const Json::exception&) {
            return resp.text();
        }
        return opened_envelope(decoded, S);
    }
    try {
        decoded = utils::parse_json_limited(resp.body);
    } catch (const Json::exception& e) {
        qCWarning(lcNetToolbox, "[NetToolbox] reply is not JSON (status %d): %s", S, e.what());
        std::throw_with_nested(AuthError(unreadable_reply_message(), S));
    }
    const Json body = opened_envelope(decoded, S);
    if (!body.is_object()) return body;
    if (body.contains("code")) {
        const Json& code = body["code"];
        if (code_fails(code)) throw AuthError(public_error_text(code, S), S, body);
    }
    if (body.contains("data")) return body["data"];
    return body;
}

}  // namespace zephra
