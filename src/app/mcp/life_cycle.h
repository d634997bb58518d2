#pragma once

// The life of the thread that serves the local MCP endpoint: started at every
// launch and every sign-in (harmless while it runs), stopped at logout.

namespace zephra::mcp {

// 17342, or 17343 in dev mode.
int MCP_PORT();

// Starts the server thread unless one is serving. A start while an earlier
// server is still shutting down waits for it (briefly) and serves again, so a
// quick sign-in after a logout leaves the endpoint up.
void start_mcp_server();
// Asks the server to stop and returns at once.
void stop_mcp_server();
// True while a server is listening.
bool mcp_server_running();

// Points the account session's start and stop hooks here.
void install_mcp_auth_hooks();

// Tests: serve on another port (0: the normal one).
void set_mcp_port_for_tests(int port);

}  // namespace zephra::mcp
