#pragma once

// The stdio MCP bridge: serves MCP over standard input and output with the
// same two tools as the application's endpoint and forwards every call to
// that endpoint over HTTP on the loopback interface.

#include "app/utils/json_text.h"

#include <functional>
#include <istream>
#include <optional>
#include <ostream>
#include <string>

namespace zephra::conduit {

inline constexpr const char* NOT_AVAILABLE =
    "Zephra is not running or not logged in. Please open the Zephra app and log in first, then retry.";

// 17342, or 17343 when `zephra_dev` is exactly "1".
int port_for(const char* zephra_dev);
std::string endpoint_for(int port);

// The answer for one forwarded tool call (see conduit.cpp); nothing when the
// application answered the JSON literal null.
std::optional<Json> _call_http(const std::string& endpoint, const std::string& tool, const Json& args);

// Serves newline-delimited JSON-RPC from `in` to `out` until `in` ends.
int serve(std::istream& in, std::ostream& out, const std::string& endpoint);

}  // namespace zephra::conduit
