#pragma once

// Access to the LLM service through the proxy of an older deployment, which
// took a fixed bearer token. Kept as part of the agent module's interface;
// the program itself does not call it.

#include "app/net/wire_line.h"

#include <string>

namespace zephra::agents {

// The signed-in user's access token (trimmed) when there is one, else the
// configured legacy proxy token (build setting ZEPHRA_LEGACY_PROXY_TOKEN,
// trimmed; "" when none is configured).
std::string get_proxy_token();
// The same choice with the legacy token given.
std::string _proxy_token_or(const std::string& legacy_token);

// A plain HTTP client bound to the build's LLM service URL; the caller owns it.
wire_line::WireClient make_proxy_wire_line();

}  // namespace zephra::agents
