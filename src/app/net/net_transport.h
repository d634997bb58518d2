#pragma once

// The HTTP client underneath the request engine and the plain HTTP calls:
// one libcurl easy handle (and so one connection) per exchange, per-phase
// time-outs (connect, then an idle limit while writing and reading; never a
// limit on the whole transfer), no redirects, environment proxies only when
// asked for. Internal to the network modules.

#include "app/net/net_toolbox.h"

#include <functional>
#include <string>
#include <string_view>

namespace zephra::net {

struct TransportRequest {
    std::string method;
    std::string url;           // absolute
    QueryParams params;
    Headers headers;
    RequestBody body;          // json already prepared
    Timeout timeout{10.0};
    bool trust_env = false;    // take proxy settings from the environment
    int connect_retries = 0;   // repeat only a failed connection set-up
};

// One exchange, body read whole. Throws TransportError.
HttpReply perform(const TransportRequest& req);

// One streamed exchange. `on_head` gets the status and headers (body empty)
// once, before the first body bytes; `on_data` gets the raw body bytes as they
// arrive. Returns at the end of the body or as soon as `stop` answers true
// (the connection is closed at once). Throws TransportError; an exception
// from a callback ends the exchange and is rethrown as it is.
void perform_stream(const TransportRequest& req, const std::function<void(const HttpReply&)>& on_head,
                    const std::function<void(std::string_view)>& on_data, const StopCheck& stop);

// Incremental UTF-8 decoding: complete characters pass, an incomplete one at
// the end waits for the next piece, invalid bytes become U+FFFD.
class Utf8Decoder final {
public:
    std::string feed(std::string_view bytes);
    std::string finish();

private:
    std::string carry_;
};

// Whole-text form of the same decoding.
std::string utf8_repair(std::string_view bytes);
// ISO-8859-1 bytes as UTF-8.
std::string latin1_to_utf8(std::string_view bytes);
// The charset a Content-Type value declares, lower case ("" when none).
std::string charset_of(std::string_view content_type);

// Initialises libcurl once per process (thread-safe).
void ensure_curl_global();

}  // namespace zephra::net
