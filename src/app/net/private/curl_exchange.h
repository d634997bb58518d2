#pragma once

// The one libcurl exchange of the program. Private to src/app/net/: every
// other module reaches HTTP through net_transport.h.

#include <exception>
#include <functional>
#include <string_view>

#include "app/net/net_transport.h"

namespace zephra::net::detail {

// What one exchange hands back and how it reports as it goes.
struct ExchangeState {
    // Stream mode: `on_head` once before the first body bytes (or at the
    // end), `on_data` per piece, `stop` between pieces. Whole mode: the
    // body collects in `reply.body`.
    bool streaming = false;
    const std::function<void(const HttpReply&)>* on_head = nullptr;
    const std::function<void(std::string_view)>* on_data = nullptr;
    const StopCheck* stop = nullptr;

    HttpReply reply;  // status and headers of the last response
    std::string reason;
    ReplyOrigin* origin = nullptr;  // filled with the head, when given
    bool head_delivered = false;
    bool stopped = false;
};

// Runs one exchange to its end or to a stop. Throws TransportError; an
// exception from a callback ends the exchange and is rethrown as it is.
void run_exchange(const TransportRequest& req, ExchangeState& state);

// Initialises libcurl once per process (thread-safe).
void ensure_curl_global();

}  // namespace zephra::net::detail
