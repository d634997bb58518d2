// pipe_conduit: MCP over standard input and output for clients that start
// their servers as child processes; every tool call goes on to the running
// Zephra application's local endpoint.

#include "pipe_conduit/conduit.h"

#include "app/utils/heap_tuning.h"
#include "app/diag/console.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>

int main() {
    zephra::utils::keep_large_buffers_in_heap();
    try {
        std::ios::sync_with_stdio(false);
        const int port = zephra::conduit::port_for(std::getenv("ZEPHRA_DEV"));
        return zephra::conduit::serve(std::cin, std::cout, zephra::conduit::endpoint_for(port));
    } catch (const std::exception& e) {
        zephra::diag::console_error_printf("pipe_conduit: %s\n", e.what());
        return 1;
    }
}
