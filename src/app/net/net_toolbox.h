#pragma once

// The request engine for every call to the Ovik back end: version header and
// bearer token, the encrypted body envelope, retries of transport failures
// and of HTTP 429/5xx replies, one token refresh after HTTP 401, unwrapping of
// the {code, data, message} envelope, streamed replies, and one error type
// (`AuthError`) with a terse user text for every failed exchange.
//
// Every call runs on its caller's thread and blocks it. Each attempt uses its
// own libcurl handle and connection; nothing is pooled.

#include "app/utils/json_text.h"

#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace zephra {

// ---------------------------------------------------------------------------
// Transport types

// Per-phase limits in seconds. One number stands for all four phases.
struct Timeout {
    double connect = 0, read = 0, write = 0, pool = 0;
    Timeout() = default;
    Timeout(double all) : connect(all), read(all), write(all), pool(all) {}  // NOLINT
    Timeout(double c, double r, double w, double p) : connect(c), read(r), write(w), pool(p) {}
    bool is_zero() const { return connect == 0 && read == 0 && write == 0 && pool == 0; }
    bool operator==(const Timeout&) const = default;
};

// One part of a multipart form.
struct FilePart {
    std::string field;         // form field name
    std::string filename;
    std::string content;       // bytes
    std::string content_type;
};

using Headers = std::map<std::string, std::string>;
using QueryParams = std::vector<std::pair<std::string, std::string>>;

// A finished HTTP reply, body read whole.
struct HttpReply {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case, in order
    std::string body;                                          // raw bytes

    // The first header of that name (case-insensitive), "" when absent.
    std::string header(std::string_view name) const;
    // The body decoded with the declared charset (UTF-8 when none), invalid
    // bytes replaced by U+FFFD.
    std::string text() const;
    // The body parsed as JSON; throws Json::parse_error.
    Json json() const;
};

// A failure of the HTTP client itself (no reply, or a broken one).
class TransportError : public std::runtime_error {
public:
    enum class Kind {
        ConnectError,
        ConnectTimeout,
        ReadTimeout,
        ReadError,
        WriteError,
        WriteTimeout,
        RemoteProtocolError,
        PoolTimeout,
        ConnectionReset,
        ConnectionAborted,
        Other,  // any other failure of the client: bad URL, unsupported scheme, ...
    };
    TransportError(Kind kind, const std::string& what) : std::runtime_error(what), kind_(kind) {}
    Kind kind() const { return kind_; }
    // One of the ten kinds after which a back-end call tries again.
    bool retryable() const { return kind_ != Kind::Other; }
    static const char* kind_name(Kind k);

private:
    Kind kind_;
};

// ---------------------------------------------------------------------------
// Errors

// Every failed exchange with the back end. The text is the terse user text;
// `status` is the HTTP status of the failing reply (0 when none came); `data`
// is the error body or the failing envelope. A transport failure is attached
// as the nested cause (std::nested_exception), see `cause_of`.
class AuthError : public std::runtime_error {
public:
    AuthError(const std::string& message, int status, std::optional<Json> data = std::nullopt)
        : std::runtime_error(message), status(status), data(std::move(data)) {}
    int status;
    std::optional<Json> data;
    std::string name = "AuthError";
};

// The exception an error was raised from (its nested cause), or null.
std::exception_ptr cause_of(const std::exception& e);

// ---------------------------------------------------------------------------
// Services of neighbouring modules, injectable for tests.

// Thrown by the `decrypt_body` hook when an envelope is malformed (bad
// base64, too short, wrong key length, plaintext not JSON).
class EnvelopeFormatError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};
// Thrown by the `decrypt_body` hook when the envelope fails its integrity
// check (altered data or another key).
class EnvelopeIntegrityError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Asked between reads; true ends the stream at once (not an error).
using StopCheck = std::function<bool()>;

// The blocking wait before a retry. A stream passes its stop check, and the
// wait ends early once that answers true; a sleeper given as a plain
// `void(int seconds)` (tests that only record waits) is wrapped and ignores it.
class RetrySleeper final {
public:
    using Fn = std::function<void(int seconds, const StopCheck& stop)>;
    RetrySleeper() = default;
    template <class F>
        requires(!std::is_same_v<F, RetrySleeper> && std::is_invocable_v<F&, int, const StopCheck&>)
    RetrySleeper(F f) : fn_(std::move(f)) {}  // NOLINT
    template <class F>
        requires(!std::is_invocable_v<F&, int, const StopCheck&> && std::is_invocable_v<F&, int>)
    RetrySleeper(F f) : fn_([f = std::move(f)](int s, const StopCheck&) mutable { f(s); }) {}  // NOLINT
    void operator()(int seconds, const StopCheck& stop = {}) const {
        if (fn_) fn_(seconds, stop);
    }
    explicit operator bool() const { return static_cast<bool>(fn_); }

private:
    Fn fn_;
};

struct NetHooks {
    // Bearer token for back-end requests; "" when there is none.
    std::function<std::string()> access_token;
    // Refreshes the access token; the new token or "" on failure. Never throws.
    std::function<std::string()> refresh_token;
    // The encrypted body envelope of a JSON object, and its reverse (a value
    // that is no envelope comes back unchanged).
    std::function<Json(const Json&)> encrypt_body;
    std::function<Json(const Json&)> decrypt_body;
    // Catalog text of a key in the current language.
    std::function<std::string(const std::string&)> tr;
    // Blocking wait before a retry; the default ends early on a stop.
    RetrySleeper sleep;
    // The API base of calls that bring no base of their own (the build's
    // `BUILD_CONFIG.api_base_url`); tests point it at a fake back end.
    std::function<std::string()> api_base;
};

// The hooks in use (process-wide). Tests replace members; `reset_net_hooks`
// restores the defaults.
NetHooks& net_hooks();
void reset_net_hooks();

// The account session's token hooks, installed once at start-up by the
// account module (auth::install_net_token_hooks), before any request thread
// starts: they become the current hooks and the defaults reset_net_hooks()
// restores. Until then requests carry no token and a 401 is not refreshed.
void set_default_token_hooks(std::function<std::string()> access_token, std::function<std::string()> refresh_token);

// ---------------------------------------------------------------------------
// Options of one call

struct RequestOptions {
    std::optional<std::string> base_url;      // replaces the API base when non-blank
    std::optional<Timeout> timeout;           // unset or zero: the engine's default
    std::optional<Headers> headers;           // laid over the default headers
    std::optional<QueryParams> params;        // query parameters
    bool raw_response = false;                // hand back the reply itself
    bool no_auth = false;                     // no bearer token
    bool no_retry = false;                    // no retries (the 401 refresh still happens)
    std::optional<bool> unwrap_data;          // false: the decoded body whole
    std::optional<int> max_retries;           // unset: the engine's cap
    bool raise_on_http_error = true;          // false with raw_response: error replies returned
    std::optional<bool> encrypt_request;      // unset: the build default
};

// What a call returns: unwrapped data, the body text (unwrap_data=false with a
// body that is not JSON), or the reply itself (raw_response).
using SendResult = std::variant<Json, std::string, HttpReply>;

// Body of one request. At most one of json / data / files / content is set.
struct RequestBody {
    std::optional<Json> json;
    std::optional<QueryParams> data;          // form fields
    std::optional<std::vector<FilePart>> files;
    std::optional<std::string> content;       // raw bytes
};

// Receives the decoded text chunks of a streamed reply, in order.
using ChunkSink = std::function<void(const std::string& chunk)>;

// ---------------------------------------------------------------------------
// Error texts

// "<code> error", else "<status> error", else "error".
std::string public_error_text(const std::optional<Json>& code = std::nullopt, int status = 0);
std::string rate_limit_user_message();
// The texts shown for a call that never got a usable reply: no connection
// after the retries, and a success reply that could not be read or opened.
std::string network_failure_message();
std::string unreadable_reply_message();
bool is_rate_limit_user_message(const std::string& msg);

// ---------------------------------------------------------------------------
// The engine

class NetToolbox final {
public:
    struct Config {
        std::optional<std::string> base_url;
        std::optional<Timeout> timeout;
        std::optional<Headers> headers;
    };
    explicit NetToolbox(const Config& config = {});
    NetToolbox(const NetToolbox&) = delete;
    NetToolbox& operator=(const NetToolbox&) = delete;

    // The one engine of the process, made at the first call.
    static NetToolbox& get_instance(const Config& config = {});

    const std::string& base_url() const { return base_url_; }
    int max_retries() const { return _max_retries; }
    const Headers& default_headers() const { return _default_headers; }
    const Timeout& default_timeout() const { return _default_timeout; }

    // Verbs. The result is the unwrapped data (a body text comes back as a
    // JSON string).
    Json get(const std::string& url, RequestOptions opts = {});
    Json post(const std::string& url, const std::optional<Json>& json = std::nullopt,
              RequestOptions opts = {}, std::optional<std::vector<FilePart>> files = std::nullopt);
    Json put(const std::string& url, const std::optional<Json>& json = std::nullopt,
             RequestOptions opts = {});
    Json del(const std::string& url, const std::optional<Json>& json = std::nullopt,
             RequestOptions opts = {});

    // Streamed POST: chunks of the reply text reach `sink` as they arrive.
    // Returns when the body is complete or `stop` answered true.
    void stream_post(const std::string& url, const std::optional<Json>& json, RequestOptions opts,
                     const ChunkSink& sink, const StopCheck& stop = {});

    // A JSON body as a call with these settings sends it (the envelope when
    // encryption is on for it).
    std::optional<Json> prepare_json_body(const std::optional<Json>& json_body,
                                          std::optional<bool> encrypt_request = std::nullopt) const;

private:
    std::string base_url_;
    int _max_retries;
    Headers _default_headers;
    Timeout _default_timeout;
};

// The engine every caller uses.
NetToolbox& net_toolbox();

}  // namespace zephra
