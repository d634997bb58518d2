#pragma once

// The updater's HTTP calls follow redirects themselves so that each hop can
// be checked: an installer is only fetched over https (plain http only
// between loopback addresses, as in tests and local development).

#include <functional>
#include <string>
#include <string_view>

#include "app/net/net_transport.h"

namespace zephra::update::detail {

inline constexpr int kMaxRedirects = 10;

// "127.0.0.1", "localhost", "::1", "0.0.0.0" and the empty host.
bool is_loopback_host(std::string_view lower_host);

// The absolute target of `location` seen from `from`, or a TransportError
// when that target may not be followed (not https; plain http only from a
// loopback address to a loopback address).
std::string redirect_target(const std::string& from, const std::string& location);

// One exchange, body read whole, following up to kMaxRedirects checked
// redirects (req.max_redirects is ignored).
HttpReply perform_following(net::TransportRequest req);

// One streamed exchange following checked redirects: `on_head` and
// `on_data` see only the final answer. `final_url` gets its address.
void stream_following(net::TransportRequest req, const std::function<void(const HttpReply&)>& on_head,
                      const std::function<void(std::string_view)>& on_data, std::string* final_url = nullptr);

}  // namespace zephra::update::detail
