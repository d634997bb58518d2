#pragma once

// The life of the thread that serves the local MCP endpoint: started at every
// launch and every sign-in (harmless while it runs), stopped at logout.

#include <functional>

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
// True from a start until its server thread has ended (a thread whose bind
// failed ends at once).
bool mcp_server_thread_alive();

// Who holds the endpoint's port when the server could not bind it.
enum class PortHolder {
    other_user,  // a program of another user of this computer
    this_user,   // another program of this user
    unknown,     // the system's socket table did not say
};

// The catalog key of the main window's notice about a port the server
// could not bind ("mcp.port_held_by_other_user" or "mcp.port_held").
const char* port_notice_key(PortHolder holder);

// Told when the server could not bind its port, on the server thread, once:
// not again until the port has been bound. A failure before a listener is
// set is told to it when it is set, on the setting thread. Null: nobody.
void set_port_notice_listener(std::function<void(int port, PortHolder holder)> listener);

// Points the account session's start and stop hooks here.
void install_mcp_auth_hooks();

// Tests: serve on another port (0: the normal one).
void set_mcp_port_for_tests(int port);

}  // namespace zephra::mcp
