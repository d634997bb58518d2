#pragma once

// The stdio bridge's client of the application's MCP endpoint: one tool call
// over streamable HTTP on the loopback interface.

#include "app/utils/json_text.h"

#include <string>

namespace zephra::conduit {

// Client side of one tool call over streamable HTTP: initialize, the
// initialized notification, tools/call; every step a POST to `url`, each
// over a connection to a server that is this user's (see
// platform::listener_is_this_user): a server of another user is sent
// nothing.
struct HttpCallResult {
    bool ok = false;            // the exchange completed with a JSON-RPC result
    bool refused = false;       // a connection reached a server that is not this user's
    Json result;                // the tools/call result
    std::string error;          // why not ok
};
HttpCallResult call_tool_over_http(const std::string& url, const std::string& tool, const Json& args,
                                   double timeout_s = 0);

}  // namespace zephra::conduit
