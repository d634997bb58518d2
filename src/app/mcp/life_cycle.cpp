#include "app/mcp/life_cycle.h"

#include "app/account/auth.h"
#include "app/data/paths.h"
#include "app/mcp/bridge.h"
#include "app/mcp/server.h"
#include "app/platform/socket_owner.h"
#include "app/utils/loopback_http.h"

#include <QLoggingCategory>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

Q_LOGGING_CATEGORY(lcMcp, "app.mcp.life_cycle")

namespace zephra::mcp {

namespace {

// One run of the server thread.
struct Run {
    std::unique_ptr<utils::LoopbackHttp> server;
    int port = 0;
    std::mutex m;
    std::condition_variable cv;
    bool stop_requested = false;
    bool finished = false;
    // Serving on 127.0.0.1 while [::1] on the port is someone else's: the
    // next start tries [::1] again.
    bool ipv6_missing = false;
};

std::mutex g_lock;  // serialises start and stop
std::shared_ptr<Run> g_run;
int g_port_override = 0;

// The notice about a port that could not be bound: told once until the port
// is bound again, kept until someone listens.
struct PortNotice {
    std::mutex m;
    std::function<void(int, PortHolder)> listener;
    std::optional<std::pair<int, PortHolder>> pending;
    bool told = false;
};

PortNotice& port_notice() {
    static PortNotice n;
    return n;
}

void tell_port_unavailable(int port, PortHolder holder) {
    auto& n = port_notice();
    std::function<void(int, PortHolder)> listener;
    {
        std::lock_guard lock(n.m);
        if (n.told) return;
        n.told = true;
        if (!n.listener) {
            n.pending = {port, holder};
            return;
        }
        listener = n.listener;
    }
    listener(port, holder);
}

void port_bound() {
    auto& n = port_notice();
    std::lock_guard lock(n.m);
    n.told = false;
    n.pending.reset();
}

// Whose program listens on the address and port we could not bind.
PortHolder holder_of(const std::string& host, int port, std::string* detail) {
    const platform::OwnerAnswer a = platform::tcp_listener_owner(host, static_cast<std::uint16_t>(port));
    *detail = a.detail;
    switch (a.owner) {
        case platform::SocketOwner::other_user: return PortHolder::other_user;
        case platform::SocketOwner::this_user: return PortHolder::this_user;
        case platform::SocketOwner::unknown: break;
    }
    return PortHolder::unknown;
}

void bind_failed(const std::string& host, int port) {
    std::string detail;
    const PortHolder holder = holder_of(host, port, &detail);
    const char* whose = holder == PortHolder::other_user ? "held by another user's program"
                        : holder == PortHolder::this_user ? "held by another program of this user"
                                                          : "in use";
    const std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    qCWarning(lcMcp).noquote() << QString::fromStdString("MCP server could not bind " + shown + ":" +
                                                         std::to_string(port) + ": " + whose + " (" + detail + ")");
    tell_port_unavailable(port, holder);
}

// [::1] on the port, beside 127.0.0.1: true when it is ours now or the
// system has no IPv6 loopback; otherwise someone else listens there and
// "localhost" may lead a coding agent to it, which the user is told.
bool bind_ipv6(utils::LoopbackHttp& srv, int port) {
    const int error = srv.bind(utils::Loopback::ipv6, port);
    if (error == 0 || utils::ipv6_loopback_absent(error)) return true;
    bind_failed("::1", port);
    return false;
}

void serve(const std::shared_ptr<Run>& run, int port) {
    bool bound = false;
    bool ipv6_missing = false;
    std::unique_ptr<utils::LoopbackHttp> srv;
    try {
        srv = build_mcp_app(port);
        // 127.0.0.1 is the endpoint's address (the stdio bridge's too);
        // without it nothing is served.
        bound = srv->bind(utils::Loopback::ipv4, port) == 0;
        if (!bound) {
            bind_failed("127.0.0.1", port);
        } else if (bind_ipv6(*srv, port)) {
            port_bound();
        } else {
            ipv6_missing = true;
        }
    } catch (const std::exception& e) {
        qCCritical(lcMcp) << "MCP server failed to start:" << e.what();
    }
    bool stop = false;
    utils::LoopbackHttp* server = srv.get();
    {
        std::lock_guard lock(run->m);
        run->server = std::move(srv);
        run->port = port;
        run->ipv6_missing = ipv6_missing;
        stop = run->stop_requested;
    }
    if (bound && !stop) server->listen_after_bind();
    if (server) server->release();
    {
        std::lock_guard lock(run->m);
        run->finished = true;
    }
    run->cv.notify_all();
}

// A serving run without [::1] tries it again (the accept loop takes it
// while serving).
void retry_ipv6(const std::shared_ptr<Run>& run) {
    std::lock_guard lock(run->m);
    if (!run->ipv6_missing || !run->server || run->stop_requested) return;
    const int error = run->server->bind(utils::Loopback::ipv6, run->port);
    if (error == 0 || utils::ipv6_loopback_absent(error)) {
        run->ipv6_missing = false;
        port_bound();
    }
}

// Asks the run's server to exit; a watcher waits until it is listening
// (a stop can come before the thread reached its loop).
void request_stop(const std::shared_ptr<Run>& run) {
    {
        std::lock_guard lock(run->m);
        if (run->stop_requested) return;
        run->stop_requested = true;
    }
    std::thread([run] {
        std::unique_lock lock(run->m);
        while (!run->finished) {
            if (run->server && run->server->is_running()) run->server->stop();
            run->cv.wait_for(lock, std::chrono::milliseconds(20));
        }
    }).detach();
}

bool finished(const std::shared_ptr<Run>& run) {
    std::lock_guard lock(run->m);
    return run->finished;
}

}  // namespace

int MCP_PORT() {
    if (g_port_override) return g_port_override;
    static const int port = paths::DEV_MODE() ? 17343 : 17342;
    return port;
}

void set_mcp_port_for_tests(int port) { g_port_override = port; }

void start_mcp_server() {
    std::lock_guard lock(g_lock);
    bridge();  // the bridge and its dispatcher are made on this (GUI) thread
    if (g_run && !finished(g_run)) {
        bool stopping = false;
        {
            std::lock_guard l(g_run->m);
            stopping = g_run->stop_requested;
        }
        if (!stopping) {
            // Serving: nothing to do, unless [::1] was someone else's.
            retry_ipv6(g_run);
            return;
        }
        // Still shutting down after a logout: wait for it, then serve again.
        std::unique_lock l(g_run->m);
        g_run->cv.wait_for(l, std::chrono::seconds(5), [] { return g_run->finished; });
        if (!g_run->finished) {
            qCWarning(lcMcp) << "previous MCP server still stopping; not started again";
            return;
        }
    }
    auto run = std::make_shared<Run>();
    g_run = run;
    const int port = MCP_PORT();
    std::thread(serve, run, port).detach();
}

void stop_mcp_server() {
    std::lock_guard lock(g_lock);
    if (g_run) request_stop(g_run);
}

bool mcp_server_running() {
    std::lock_guard lock(g_lock);
    if (!g_run) return false;
    // The server thread sets `server` under the run's own lock.
    std::lock_guard run_lock(g_run->m);
    return !g_run->finished && g_run->server && g_run->server->is_running();
}

const char* port_notice_key(PortHolder holder) {
    return holder == PortHolder::other_user ? "mcp.port_held_by_other_user" : "mcp.port_held";
}

void set_port_notice_listener(std::function<void(int port, PortHolder holder)> listener) {
    auto& n = port_notice();
    std::optional<std::pair<int, PortHolder>> pending;
    std::function<void(int, PortHolder)> call;
    {
        std::lock_guard lock(n.m);
        n.listener = std::move(listener);
        if (n.listener && n.pending) {
            pending = std::exchange(n.pending, std::nullopt);
            call = n.listener;
        }
    }
    if (call) call(pending->first, pending->second);
}

bool mcp_server_thread_alive() {
    std::lock_guard lock(g_lock);
    return g_run && !finished(g_run);
}

void install_mcp_auth_hooks() {
    auth::auth_hooks().start_mcp_server = start_mcp_server;
    auth::auth_hooks().stop_mcp_server = stop_mcp_server;
}

}  // namespace zephra::mcp
