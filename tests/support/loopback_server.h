#pragma once

// A cpp-httplib server on 127.0.0.1 with an OS-chosen port, running on its
// own thread for the lifetime of the object. Fakes of the back end, the LLM
// gateway and other peers build on it: register handlers on server() before
// start(), then point the code under test at url().

#include <httplib.h>

#include <string>
#include <thread>

namespace zephra::test {

class LoopbackServer final {
public:
    LoopbackServer();
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    httplib::Server& server() { return server_; }
    // Binds and starts serving; returns once the server accepts connections.
    void start();
    void stop();
    int port() const { return port_; }
    // "http://127.0.0.1:<port>"
    std::string url() const;

private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
};

}  // namespace zephra::test
