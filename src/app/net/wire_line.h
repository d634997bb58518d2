#pragma once

// Plain HTTP calls to any URL, without the back end's conventions: no bearer
// token, no encrypted body, no {code, data, message} envelope and no error
// for an HTTP error status. Also: configured HTTP clients for code that keeps
// its own (the GUI-agent model server client), the proxy rule for a URL, and
// `BackendError`, which the sign-in code reuses for its own failures.
//
// `request` runs through the request engine's loop (net_toolbox.h) with the
// back-end conventions switched off, so it shares its retries of transport
// failures (1 s, 2 s, ... between attempts) and its log lines.

#include "app/net/net_toolbox.h"
#include "app/net/wire_settings.h"

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zephra::wire_line {

// connect 10 s, read 60 s, write 60 s, pool 10 s.
inline const Timeout DEFAULT_TIMEOUT{10.0, 60.0, 60.0, 10.0};
inline constexpr int RETRIES = wire_settings::WIRE_LINE_RETRIES;

// The error of the plain HTTP calls. Its text is the message; `status_code`
// is the HTTP status it is about, if any. Raised by `request` with the
// engine's AuthError nested as its cause (zephra::cause_of).
class BackendError : public std::runtime_error {
public:
    explicit BackendError(const std::string& msg, std::optional<int> status_code = std::nullopt)
        : std::runtime_error(msg), status_code(status_code) {}
    std::optional<int> status_code;
};

// Whether a request to `url` may take proxy settings from the environment:
// false for the loopback hosts (127.0.0.1, localhost, ::1, 0.0.0.0) and for a
// URL without a host, true for any other host and for a text that does not
// parse as a URL.
bool trust_env_for(std::string_view url);

// The host of a URL as the rule above compares it: lower case, an IPv6
// literal without its brackets, "" for a URL without a host; nothing when the
// text does not parse.
std::optional<std::string> url_host(std::string_view url);

// Body and options of one plain call. At most one of json, data (form
// fields) and files is expected.
struct CallArgs {
    std::optional<QueryParams> params;
    std::optional<Json> json;
    std::optional<QueryParams> data;
    std::optional<std::vector<FilePart>> files;
    std::optional<Headers> headers;
    std::optional<Timeout> timeout;
};

// A configured HTTP client owned by its caller: a base URL that relative
// request URLs are resolved against ("" means every URL must be absolute),
// per-phase time-outs, whether proxy settings come from the environment, and
// how often a failed connection set-up is repeated (a request that was sent
// is never sent again here). It sets no header of its own, never follows
// redirects and opens a connection per request.
class WireClient final {
public:
    WireClient(std::string base_url, Timeout timeout, bool trust_env, int transport_retries);

    const std::string& base_url() const { return base_url_; }
    const Timeout& timeout() const { return timeout_; }
    bool trust_env() const { return trust_env_; }
    int transport_retries() const { return transport_retries_; }

    // The absolute URL of a request URL: absolute URLs as they are, others
    // after the base URL with one "/" between. Throws TransportError when
    // there is no base to resolve against.
    std::string resolve(const std::string& url) const;

    // One exchange, reply read whole; `args.timeout` replaces the client's.
    // Throws TransportError (also after close()).
    HttpReply request(const std::string& method, const std::string& url, const CallArgs& args = {}) const;

    void close() { closed_ = true; }
    bool is_closed() const { return closed_; }

private:
    std::string base_url_;
    Timeout timeout_;
    bool trust_env_;
    int transport_retries_;
    bool closed_ = false;
};

// A client with `base_url` (none: ""; kept as given), `timeout` (none or
// zero: DEFAULT_TIMEOUT), no environment proxies and RETRIES connection
// retries.
WireClient make_wire_line(const std::optional<std::string>& base_url = std::nullopt,
                          const std::optional<Timeout>& timeout = std::nullopt);

// A client for the OpenAI-compatible endpoints of a self-hosted UI-TARS
// model server: read phase `request_timeout`, the other phases at most 5 s,
// the base URL without trailing "/", environment proxies as
// `trust_env_for(base_url)` says.
WireClient make_uitars_wire_line(const std::string& base_url, double request_timeout = 120.0,
                                 int transport_retries = 0);

// One plain call through the engine's loop: the reply whatever its status.
// `retries`: transport retries (none: RETRIES; 0 or less: one attempt).
// A transport failure on the last attempt is a BackendError with the
// catalog text for an unreachable server.
HttpReply request(const std::string& method, const std::string& url, const CallArgs& args = {},
                  std::optional<int> retries = std::nullopt);

// `request`, then the reply as a JSON object: a status of 400 or above is
// BackendError("<method> <url> -> HTTP <status>: <first 300 characters>"), a
// body that is not JSON BackendError("<method> <url> returned non-JSON:
// <first 200 characters>"), and a JSON value that is no object comes back
// as {"_raw": value}.
Json request_json(const std::string& method, const std::string& url, const CallArgs& args = {},
                  std::optional<int> retries = std::nullopt);

// The current account's id, or "local" when nobody is signed in.
std::string user_id();

}  // namespace zephra::wire_line

namespace zephra {
// The error type and the proxy rule are also used by the sign-in code.
using wire_line::BackendError;
using wire_line::trust_env_for;
}  // namespace zephra
