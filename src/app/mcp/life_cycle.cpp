#include "app/mcp/life_cycle.h"

#include "app/data/paths.h"

namespace zephra::mcp {

int MCP_PORT() {
    static const int port = paths::DEV_MODE() ? 17343 : 17342;
    return port;
}

void start_mcp_server() {}
void stop_mcp_server() {}

}  // namespace zephra::mcp
