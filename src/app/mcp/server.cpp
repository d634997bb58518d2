#include "app/mcp/server.h"

#include "app/utils/ascii.h"
#include "app/utils/loopback_http.h"

#include "app/mcp/bridge.h"
#include "app/platform/socket_owner.h"

#include <httplib.h>

#include <QLoggingCategory>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>

Q_LOGGING_CATEGORY(lcMcpServer, "app.mcp.server")

namespace zephra::mcp {

const char* const RUN_GUI_TASK_DESCRIPTION =
    "Start a GUI task on the real desktop. Returns a task_id immediately.\n"
    "\n"
    "        IMPORTANT: This tool returns right away \u2014 the task runs in the background.\n"
    "        You MUST call get_task_result(task_id) every 15-30 seconds until the\n"
    "        status is \"completed\", \"failed\", or \"partial\". Do NOT assume the task is\n"
    "        done until get_task_result returns one of those statuses.\n"
    "\n"
    "        WARNING: Never call run_gui_task while another task is still running\n"
    "        (i.e. get_task_result is returning status=\"running\"). GUI tasks control\n"
    "        the real desktop \u2014 two tasks running simultaneously will conflict and\n"
    "        corrupt each other. Always wait for the current task to finish before\n"
    "        starting a new one.\n"
    "\n"
    "        Args:\n"
    "            task: Natural-language description of what to do on the desktop.\n"
    "                  Be specific: describe the steps and expected outcome.\n"
    "            context: Optional background information for the task.\n"
    "\n"
    "        Returns:\n"
    "            status: \"started\"\n"
    "            task_id: Opaque string \u2014 pass to get_task_result to poll\n"
    "            message: Reminder to poll with get_task_result\n"
    "        ";

const char* const GET_TASK_RESULT_DESCRIPTION =
    "Poll the result of a previously started GUI task.\n"
    "\n"
    "        Call this every 15-30 seconds after run_gui_task until status is\n"
    "        \"completed\", \"failed\", or \"partial\".\n"
    "\n"
    "        Args:\n"
    "            task_id: The task_id returned by run_gui_task.\n"
    "\n"
    "        Returns a dict with either:\n"
    "          Running:   status=\"running\", elapsed_seconds, message\n"
    "          Finished:  status=\"completed\"|\"failed\"|\"partial\", summary,\n"
    "                     observations, screenshots, duration, error\n"
    "        ";

const char* const SERVER_INSTRUCTIONS =
    "Zephra GUI Agent \u2014 executes visual desktop tasks and returns structured results with screenshots.";

Json _err(const std::string& msg) { return _error_result(msg); }

std::vector<Tool> gui_task_tools() {
    Tool run;
    run.name = "run_gui_task";
    run.description = RUN_GUI_TASK_DESCRIPTION;
    run.args = {{"task", true, ""}, {"context", false, ""}};
    run.handler = [](const Json& args) -> std::optional<Json> {
        try {
            const std::string id = bridge().start(args["task"].get<std::string>(), args["context"].get<std::string>());
            Json r = Json::object();
            r["status"] = "started";
            r["task_id"] = id;
            r["message"] =
                "Task is running in the background. Call get_task_result(task_id) every 15-30 seconds until status "
                "is 'completed', 'failed', or 'partial'. Simple tasks may take 2-5 minutes; complex workflows 10-30 "
                "minutes.";
            return r;
        } catch (const std::exception& e) {
            return _err(e.what());
        }
    };
    Tool get;
    get.name = "get_task_result";
    get.description = GET_TASK_RESULT_DESCRIPTION;
    get.args = {{"task_id", true, ""}};
    get.handler = [](const Json& args) -> std::optional<Json> {
        try {
            return bridge().poll(args["task_id"].get<std::string>());
        } catch (const std::exception& e) {
            return _err(e.what());
        }
    };
    return {run, get};
}

std::unique_ptr<McpServer> build_mcp_server() {
    return std::make_unique<McpServer>(SERVER_NAME, SERVER_INSTRUCTIONS, gui_task_tools());
}

namespace {

// Last value of a header (repeated headers: the last one wins).
std::string last_header(const httplib::Request& req, const char* name) {
    const std::size_t n = req.get_header_value_count(name);
    return n ? req.get_header_value(name, n - 1) : std::string();
}

bool loopback_host(const std::string& host) {
    return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

// "host[:port]" of the Host header is ours: loopback and our port.
bool host_allowed(const std::string& value, int port) {
    const std::string v = utils::ascii_lower(value);
    const std::string p = ":" + std::to_string(port);
    if (v.size() <= p.size() || v.compare(v.size() - p.size(), p.size(), p) != 0) return false;
    return loopback_host(v.substr(0, v.size() - p.size()));
}

// An Origin header naming a loopback origin (any port).
bool origin_allowed(const std::string& value) {
    const std::string v = utils::ascii_lower(value);
    std::string rest;
    if (v.rfind("http://", 0) == 0)
        rest = v.substr(7);
    else if (v.rfind("https://", 0) == 0)
        rest = v.substr(8);
    else
        return false;
    std::string host = rest;
    if (!host.empty() && host[0] == '[') {
        const auto close = host.find(']');
        if (close == std::string::npos) return false;
        host = host.substr(0, close + 1);
    } else {
        host = host.substr(0, host.find(':'));
    }
    return loopback_host(host);
}

void json_reply(httplib::Response& res, int status, const Json& body) {
    res.status = status;
    res.set_content(utils::dump_compact(body), "application/json");
}

// 413 with the JSON-RPC error; the rest of the body stays unread (the
// connection ends with this reply).
void too_large(httplib::Response& res) {
    json_reply(res, 413, jsonrpc_error(nullptr, INVALID_REQUEST, "Request body too large"));
}

// Limits of the endpoint's connections (the head's deadline and the pool
// are the LoopbackHttp's).
void configure_connections(httplib::Server& srv) {
    // One body limit, enforced while reading: a declared length above it is
    // skipped without being stored, a chunked body is cut off once it passes
    // it (the POST handler reads through a content reader).
    srv.set_payload_max_length(MAX_BODY_BYTES);
    // Each read of a body waits at most this long.
    srv.set_read_timeout(IDLE_WAIT_SECONDS, 0);
    // The library's own refusals (a declared body over the limit) carry the
    // JSON-RPC error too.
    srv.set_error_handler([](const httplib::Request&, httplib::Response& res) {
        if (res.status == 413 && res.body.empty()) too_large(res);
    });
}

void forbidden(httplib::Response& res, const char* message) {
    json_reply(res, 403, jsonrpc_error(nullptr, INVALID_REQUEST, message));
}

// One console line per second at most: a flood of refused callers must not
// flood the console too.
void log_refusal(const platform::TcpEnds& caller, const platform::OwnerAnswer& owner) {
    static std::atomic<long long> last_ms{0};
    const long long now = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now().time_since_epoch())
                              .count();
    long long last = last_ms.load();
    if (now - last < 1000 || !last_ms.compare_exchange_strong(last, now)) return;
    qCWarning(lcMcpServer).noquote() << QString::fromStdString("refused the caller at " + caller.local_host + ":" +
                                                               std::to_string(caller.local_port) +
                                                               ", which is not this user's (" + owner.detail + ")");
}

// Only this user's programs may call: the caller's socket, looked up in the
// system's socket table, must be ours. Decided from the accepted
// connection alone, before anything of it is read.
bool caller_allowed(socket_t sock) {
    const auto here = platform::connected_ends(static_cast<std::intptr_t>(sock));
    if (!here) return false;
    const platform::TcpEnds caller{here->remote_host, here->remote_port, here->local_host, here->local_port};
    platform::OwnerAnswer owner;
    if (platform::caller_is_this_user(caller, &owner)) return true;
    log_refusal(caller, owner);
    return false;
}

// What another user's caller gets: 403 with the JSON-RPC error.
std::string caller_refusal() {
    const std::string body =
        utils::dump_compact(jsonrpc_error(nullptr, INVALID_REQUEST, "Forbidden: Caller not allowed"));
    return "HTTP/1.1 403 Forbidden\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// Every request passes the rebinding checks first.
httplib::Server::HandlerResponse check_rebinding(const httplib::Request& req, httplib::Response& res, int port) {
    if (!host_allowed(last_header(req, "Host"), port)) {
        forbidden(res, "Forbidden: Host not allowed");
        return httplib::Server::HandlerResponse::Handled;
    }
    const std::string origin = last_header(req, "Origin");
    if (req.has_header("Origin") && !origin_allowed(origin)) {
        forbidden(res, "Forbidden: Origin not allowed");
        return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
}

void method_not_allowed(httplib::Response& res) {
    res.set_header("Allow", "POST");
    json_reply(res, 405, jsonrpc_error(nullptr, INVALID_REQUEST, "Method Not Allowed"));
}

// A plain GET is the health check.
void handle_get(const httplib::Request& req, httplib::Response& res) {
    if (req.method == "HEAD" || last_header(req, "Accept").find("text/event-stream") != std::string::npos) {
        // Stateless JSON mode offers no event stream.
        method_not_allowed(res);
        return;
    }
    Json health = Json::object();
    health["status"] = "ok";
    health["server"] = SERVER_NAME;
    json_reply(res, 200, health);
}

// The body read up to the limit; false (with the refusal set) when it is
// larger or cut short.
bool read_body(httplib::Response& res, const httplib::ContentReader& read, std::string& body) {
    bool over = false;
    const bool whole = read([&](const char* data, std::size_t n) {
        if (n > MAX_BODY_BYTES - body.size()) {
            over = true;
            return false;
        }
        body.append(data, n);
        return true;
    });
    if (over || res.status == 413) {
        too_large(res);
        return false;
    }
    if (!whole) {
        json_reply(res, 400, jsonrpc_error(nullptr, PARSE_ERROR, "Parse error"));
        return false;
    }
    return true;
}

// A JSON-RPC message or batch; a body of notifications only is answered 202.
void handle_post(McpServer& mcp, const httplib::Request& req, httplib::Response& res,
                 const httplib::ContentReader& read) {
    const std::string type = utils::ascii_lower(req.get_header_value("Content-Type"));
    if (type.rfind("application/json", 0) != 0) {
        json_reply(res, 415,
                   jsonrpc_error(nullptr, INVALID_REQUEST, "Unsupported Media Type: Content-Type must be application/json"));
        // The body stays unread (a form body is never parsed); the
        // connection ends with this reply.
        return;
    }
    std::string body;
    if (!read_body(res, read, body)) return;
    const auto answer = mcp.handle_body(body);
    if (!answer) {
        res.status = 202;
        return;
    }
    json_reply(res, 200, *answer);
}

}  // namespace

std::unique_ptr<utils::LoopbackHttp> build_mcp_app(int port) {
    utils::LoopbackHttp::Settings settings;
    settings.first_workers = 8;
    settings.max_workers = MAX_WORKERS;
    settings.head_wait = std::chrono::seconds(HEAD_WAIT_SECONDS);
    settings.admit = caller_allowed;
    settings.refusal = caller_refusal();
    auto server = std::make_unique<utils::LoopbackHttp>(std::move(settings));
    httplib::Server& srv = server->http();
    auto mcp = std::shared_ptr<McpServer>(build_mcp_server());
    configure_connections(srv);
    srv.set_pre_routing_handler(
        [port](const httplib::Request& req, httplib::Response& res) { return check_rebinding(req, res, port); });
    srv.Get("/mcp", handle_get);
    srv.Delete("/mcp", [](const httplib::Request&, httplib::Response& res) { method_not_allowed(res); });
    srv.Post("/mcp", [mcp](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& read) {
        handle_post(*mcp, req, res, read);
    });
    return server;
}

}  // namespace zephra::mcp
