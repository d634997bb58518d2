#pragma once

// The request engine's own steps. Private to src/app/net/ (the engine, the
// plain HTTP calls that run through its loop) and the engine's tests; every
// other module uses net_toolbox.h.

#include "app/net/net_toolbox.h"

#include <optional>
#include <string>

namespace zephra {

// ---------------------------------------------------------------------------
// Error texts and envelope codes

// After HTTP 429 the rate-limit copy, else the body's code or the status.
std::string _error_message(const Json& body, int status);
// A parsed error body; a body that is not JSON gives {"detail": <first 500
// characters>}; an encrypted envelope is decrypted (kept as it is when it
// cannot be opened).
Json _parse_error_body(const HttpReply& resp);
std::string _status_message(int status);

// Whether a code value of the envelope marks a failure, and its integer
// reading (numbers truncated, booleans 0/1, decimal texts parsed).
std::optional<long long> _code_as_integer(const Json& code);

// ---------------------------------------------------------------------------
// Base URL and headers of one request

bool _has_custom_base(const std::optional<std::string>& base_url);
std::string _effective_base(const std::optional<std::string>& config_base);
std::string _app_version_header();

// The absolute URL of a call: an absolute `url` as it is, else the call's
// base (or the API base) followed by `url`.
std::string full_url(const std::string& url, const RequestOptions& opts);
// The call's timeout, or the engine's default when unset or zero.
Timeout timeout_for(const NetToolbox& engine, const RequestOptions& opts);
// The engine's default headers, the call's own laid over them, and the
// bearer token unless `no_auth`.
Headers _prepare_headers(const NetToolbox& engine, const RequestOptions& config, const std::string& url);

// ---------------------------------------------------------------------------
// Bodies and replies

int _max_retries_for(const NetToolbox& engine, const RequestOptions& opts);
bool _use_encryption(const RequestOptions& opts);
// The body envelope of a JSON object when the call encrypts and the object
// is not an envelope yet; any other body unchanged.
std::optional<Json> _prepare_json_body(const std::optional<Json>& json_body, const RequestOptions& opts);
// An envelope opened; any other value unchanged. Throws the envelope errors.
Json _decrypt_json_body(const Json& body);
// The result of a successful reply: the reply itself (raw_response), the
// decoded body (unwrap_data false) or the envelope's data.
SendResult _unwrap(const HttpReply& resp, const RequestOptions& opts);

// ---------------------------------------------------------------------------
// Retries, shared by the plain calls and the stream

// The loop's own state for one call, never the caller's: retries made so far
// (network and status retries share the count) and whether the one token
// refresh after HTTP 401 has been spent.
struct CallState {
    int _retry_count = 0;
    bool _auth_retried = false;
};

// Whether the cap allows another retry.
bool _can_retry(const NetToolbox& engine, const RequestOptions& opts, const CallState& state);
// One retry step: the count goes up, one warning line, then a wait of count
// seconds (ended early by `stop`).
void _retry_wait(const NetToolbox& engine, const RequestOptions& opts, CallState& state, const char* label,
                 const std::string& reason, const StopCheck& stop = {});
// The one token refresh of a call after HTTP 401: the new bearer token goes
// into the call's headers; a refresh already spent, or one that brings no
// token, fails the call with the 401 reply's error.
void refresh_after_401(RequestOptions& opts, CallState& state, const std::string& err_msg, const Json& err_body);
// One line in the engine's log category at the critical level.
void _log_error(const std::string& line);

// ---------------------------------------------------------------------------
// The request loop behind the verbs (net_toolbox_send.cpp; the streamed POST
// in net_toolbox_stream.cpp)

// One attempt, no retries. `time_left` (seconds, 0: no limit of its own)
// cuts the attempt's whole-exchange limit to what the call has left.
HttpReply _request_once(const NetToolbox& engine, const std::string& method, const std::string& url,
                        const RequestOptions& opts, const RequestBody& body, double time_left = 0);
// The whole call: retries, the one token refresh after HTTP 401 (its bearer
// token is left in `opts.headers`), unwrapping.
SendResult _send(const NetToolbox& engine, const std::string& method, const std::string& url, RequestOptions& opts,
                 const RequestBody& body = {});

}  // namespace zephra
