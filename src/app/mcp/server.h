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
// Only this user's programs may call: the caller's socket is looked up in
// the system's socket table as soon as the connection is accepted, before
// a byte of it is read, and another user's caller gets 403 with the
// JSON-RPC error and the connection closed at once. The endpoint holds
// 127.0.0.1 and, where the system has IPv6 loopback, [::1] on its port, so
// that "localhost" leads to it whichever address a client tries first.
//
// Slow or idle connections cannot hold real calls back: a request's whole
// head must arrive within HEAD_WAIT_SECONDS however its bytes trickle in,
// each read of its body waits at most IDLE_WAIT_SECONDS, the pool serves
// the newest connection first and grows to MAX_WORKERS while all are busy.

#include "app/mcp/protocol.h"

#include <memory>
#include <string>

namespace zephra::utils {
class LoopbackHttp;
}

namespace zephra::mcp {

inline constexpr const char* SERVER_NAME = "zephra";
inline constexpr std::size_t MAX_BODY_BYTES = 4 * 1024 * 1024;
inline constexpr int IDLE_WAIT_SECONDS = 1;
inline constexpr int HEAD_WAIT_SECONDS = 2;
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

// The HTTP server for `port` (the port the Host check accepts), not bound
// yet. Throws on failure.
std::unique_ptr<utils::LoopbackHttp> build_mcp_app(int port);

}  // namespace zephra::mcp
