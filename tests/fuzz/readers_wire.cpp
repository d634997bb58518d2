// Readers of what peers send: MCP request bodies, the gateway's event
// stream, back-end replies, the memory calls' replies and the update
// manifest.

#include "readers.h"

#include "app/agents/providers/desk_moves.h"
#include "app/agents/providers/relay_source.h"
#include "app/backend/cloud_calls.h"
#include "app/backend/model_link.h"
#include "app/mcp/protocol.h"
#include "app/mcp/server.h"
#include "app/net/net_toolbox.h"
#include "app/net/private/net_toolbox_p.h"
#include "app/tools/memory/recall_fetch.h"
#include "app/tools/memory/recall_index.h"
#include "app/update/updater.h"
#include "app/utils/json_parse.h"
#include "app/utils/json_text.h"

#include "app/utils/loopback_http.h"

#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <thread>

namespace zephra::fuzz {

void feed_mcp_request(std::string_view bytes) {
    // The endpoint's server with its own tool declarations; the handlers
    // answer their checked arguments instead of starting a task.
    static mcp::McpServer* server = [] {
        auto tools = mcp::gui_task_tools();
        for (auto& t : tools) t.handler = [](const Json& args) -> std::optional<Json> { return args; };
        return new mcp::McpServer(mcp::SERVER_NAME, mcp::SERVER_INSTRUCTIONS, std::move(tools));
    }();
    if (const auto answer = server->handle_body(std::string(bytes))) (void)utils::dump_compact(*answer);
}

namespace {

// A port no one listens on at the moment.
int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}

// The endpoint's HTTP application on a loopback port of this process; never
// stopped.
int endpoint_port() {
    static const int port = [] {
        for (int attempt = 0; attempt < 20; ++attempt) {
            const int p = free_port();
            if (p <= 0) continue;
            auto app = mcp::build_mcp_app(p);
            if (app->bind(utils::Loopback::ipv4, p) != 0) continue;
            utils::LoopbackHttp* srv = app.release();
            std::thread([srv] { srv->listen_after_bind(); }).detach();
            return p;
        }
        throw std::runtime_error("the endpoint could not bind a loopback port");
    }();
    return port;
}

}  // namespace

void feed_mcp_endpoint(std::string_view bytes) {
    // The bytes of one connection to the endpoint: a request as a client
    // writes it. "PORT" stands for the endpoint's port (the Host check wants
    // it and the port changes from run to run).
    const int port = endpoint_port();
    std::string request(bytes);
    const std::string port_text = std::to_string(port);
    for (std::size_t at = request.find("PORT"); at != std::string::npos; at = request.find("PORT", at))
        request.replace(at, 4, port_text);
    if (!send_loopback_request(port, request)) throw std::runtime_error("the endpoint does not listen");
}

void feed_gateway_stream(std::string_view bytes) {
    // Whole, then as a stream would bring it: in two reads, the unfinished
    // line carried over, and the last line completed at the end.
    auto [events, rest] = backend::ModelLink::_parse_sse_buffer(bytes);
    for (const auto& e : events) (void)utils::dump_compact(e);
    const std::size_t cut = bytes.size() / 2;
    auto first = backend::ModelLink::_parse_sse_buffer(bytes.substr(0, cut));
    std::string carried = first.second;
    carried.append(bytes.substr(cut));
    auto second = backend::ModelLink::_parse_sse_buffer(carried);
    (void)backend::ModelLink::_parse_sse_buffer(second.second + "\n");
    for (const auto& e : events) {
        if (e.is_object() && e.contains("data")) {
            try {
                (void)backend::ModelLink::_text_from_simple_data(e["data"]);
            } catch (const std::runtime_error&) {
                // Data without a reply text.
            } catch (const std::invalid_argument&) {
            }
        }
    }
}

void feed_gateway_reply(std::string_view bytes) {
    // A whole streamed reply of the gateway, read by the agents' provider
    // into its events and the finished response.
    serve_body(bytes);
    static backend::ModelLink* link = new backend::ModelLink(loopback_base_url());
    static agents::providers::RelaySource* source = new agents::providers::RelaySource(std::string("fuzz-model"), *link);
    agents::providers::StreamRequest request;
    request.model = "fuzz-model";
    request.system_prompt = "s";
    request.input_msgs = Json::array({Json{{"role", "user"}, {"content", "hi"}}});
    request.enable_thinking = false;
    try {
        const auto response = source->stream_response(std::move(request), [](const agents::providers::StreamEvent&) {});
        (void)utils::dump_compact(response.raw_output);
    } catch (const std::runtime_error&) {
        // A failed reply, told to the user.
    } catch (const std::invalid_argument&) {
        // Content the provider refuses, told to the user.
    }
}

void feed_desk_moves(std::string_view bytes) {
    // One action map of the model's "computer" tool.
    Json action;
    try {
        action = utils::parse_json_limited(bytes);
    } catch (const Json::parse_error&) {
        return;
    }
    try {
        for (const auto& proxy : agents::providers::claude_action_to_proxies(action)) {
            (void)proxy.type();
            (void)utils::dump_compact(proxy.attributes());
        }
    } catch (const std::invalid_argument&) {
        // An action the turn reports back to the model.
    }
}

void feed_backend_reply(std::string_view bytes) {
    // The first byte picks the status class, the rest is the body.
    if (bytes.empty()) return;
    static const int statuses[] = {200, 201, 400, 401, 403, 404, 429, 500, 502};
    HttpReply reply;
    reply.status = statuses[static_cast<unsigned char>(bytes[0]) % std::size(statuses)];
    reply.headers = {{"content-type", "application/json; charset=utf-8"}};
    reply.body.assign(bytes.substr(1));
    for (int unwrap = 0; unwrap < 2; ++unwrap) {
        RequestOptions opts;
        if (unwrap) opts.unwrap_data = false;
        try {
            (void)_unwrap(reply, opts);
        } catch (const AuthError&) {
            // A reply the engine refuses, as its callers expect.
        }
    }
    const Json err = _parse_error_body(reply);
    (void)_error_message(err, reply.status);
    if (err.is_object() && err.contains("code")) (void)_code_as_integer(err["code"]);
}

void feed_site_memory(std::string_view bytes) {
    serve_body(bytes);
    try {
        for (const auto& e : backend::memory_list()) (void)e;
    } catch (const std::runtime_error&) {
        // A failed call: the callers report it.
    }
    try {
        (void)backend::memory_read("web", "topic");
    } catch (const std::runtime_error&) {
    }
    try {
        (void)backend::memory_update("web", "topic", "short", "old", "new");
    } catch (const std::runtime_error&) {
    }
    (void)tools::build_memory_index_text();
    tools::RecallFetchTool fetch;
    Json args = Json::object();
    args["platform"] = "web";
    args["topic"] = "topic";
    (void)fetch.execute(args);
}

void feed_update_manifest(std::string_view bytes) {
    // The start-up check: the manifest fetched and decided on.
    serve_body(bytes);
    (void)update::should_prompt(update::_run_check());
}

}  // namespace zephra::fuzz
