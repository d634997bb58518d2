#pragma once

// The life of the thread that serves the local MCP endpoint: started at every
// launch and every sign-in (harmless while it runs), stopped at logout.

namespace zephra::mcp {

// 17342, or 17343 in dev mode.
int MCP_PORT();

// Starts the server thread unless one is serving. A start while an earlier
// server is still shutting down waits for it and serves again, so a quick
// sign-in after a logout leaves the endpoint up.
void start_mcp_server();
// Asks the server to stop and returns at once.
void stop_mcp_server();

}  // namespace zephra::mcp
