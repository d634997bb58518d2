#pragma once

// The local MCP endpoint: streamable HTTP, stateless, JSON responses, on
// 127.0.0.1 only, path "/mcp", with the tools "run_gui_task" and
// "get_task_result" over the task bridge. A plain GET of "/mcp" answers a
// health record.
//
// Requests are checked as the transport's guidance against DNS rebinding
// asks: a Host other than the loopback address with our port, or an Origin
// that is present and not a loopback origin, gets 403; a POST whose content
// type is not JSON gets 415; a body over MAX_BODY_BYTES gets 413 with a
// JSON-RPC error, refused while it is read (declared or chunked), never
// buffered whole.
//
// Idle connections cannot hold real calls back: a connection waits at most
// IDLE_WAIT_SECONDS for a request and for each read of it, the pool serves
// the newest connection first and grows to MAX_WORKERS while all are busy.

#include "app/mcp/protocol.h"

#include <memory>
#include <string>

namespace httplib {
class Server;
}

namespace zephra::mcp {

inline constexpr const char* SERVER_NAME = "zephra";
inline constexpr std::size_t MAX_BODY_BYTES = 4 * 1024 * 1024;
inline constexpr int IDLE_WAIT_SECONDS = 1;
inline constexpr std::size_t MAX_WORKERS = 256;

extern const char* const RUN_GUI_TASK_DESCRIPTION;
extern const char* const GET_TASK_RESULT_DESCRIPTION;
extern const char* const SERVER_INSTRUCTIONS;

// The failed result record (the same shape as the bridge's).
Json _err(const std::string& msg);

// The two tools over the process-wide bridge.
std::vector<Tool> gui_task_tools();
// The MCP server of the endpoint.
std::unique_ptr<McpServer> build_mcp_server();

// The HTTP application for `port` (the port the Host check accepts). Throws
// on failure.
std::unique_ptr<httplib::Server> build_mcp_app(int port);

}  // namespace zephra::mcp
