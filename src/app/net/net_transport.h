#pragma once

// The HTTP client of the whole program (the request engine, the plain HTTP
// calls, page fetching and downloads): one connection per exchange, per-phase
// time-outs (connect, then an idle limit while writing and reading), an
// optional limit on the whole exchange, redirects only when asked for,
// environment proxies only when asked for.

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
    int max_redirects = 0;     // redirects followed (http and https only); 0: none
    std::string user_agent;    // "" : none sent
    bool decode_content = false;  // ask for and undo every content encoding libcurl knows
    double deadline = 0;       // seconds for the whole exchange; 0: none
    long receive_buffer = 0;   // bytes libcurl reads at a time; 0: its default (16 KiB)
};

// The limit on a whole non-streamed exchange with these phase limits:
// connecting, sending, and twice the read limit. A server that keeps a call
// alive with a byte now and then is cut off there; 0 when a phase has no
// limit.
double overall_deadline(const Timeout& t);

// How long a stream may go without completing a line (twice its read
// limit; 0 when it has none). Bytes that trickle in without ever ending a
// line do not keep a stream alive past it.
double stall_limit(const Timeout& t);

// Where a reply came from: its status line's reason ("Not Found") and the
// address that answered, after redirects.
struct ReplyOrigin {
    std::string reason;
    std::string url;
};

// One exchange, body read whole. Throws TransportError.
HttpReply perform(const TransportRequest& req);

// One streamed exchange. `on_head` gets the status and headers (body empty)
// once, before the first body bytes; `on_data` gets the raw body bytes as they
// arrive. Returns at the end of the body or as soon as `stop` answers true
// (the connection is closed at once). Throws TransportError; an exception
// from a callback ends the exchange and is rethrown as it is.
// `origin`, when given, is filled once the reply's head is known.
void perform_stream(const TransportRequest& req, const std::function<void(const HttpReply&)>& on_head,
                    const std::function<void(std::string_view)>& on_data, const StopCheck& stop,
                    ReplyOrigin* origin = nullptr);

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

}  // namespace zephra::net
