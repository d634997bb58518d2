#include "pipe_conduit/tool_call_client.h"

#include "app/diag/version.h"
#include "app/mcp/protocol.h"
#include "app/platform/socket_owner.h"
#include "app/utils/json_parse.h"

#include <httplib.h>

#include <chrono>
#include <optional>
#include <regex>

namespace zephra::conduit {

using mcp::supported_protocol_versions;

namespace {

struct Endpoint {
    std::string host;
    int port = 80;
    std::string path = "/";
};

std::optional<Endpoint> parse_url(const std::string& url) {
    static const std::regex re(R"(^http://([^/:]+)(?::(\d+))?(/.*)?$)");
    std::smatch m;
    if (!std::regex_match(url, m, re)) return std::nullopt;
    Endpoint e;
    e.host = m[1];
    if (m[2].matched) e.port = std::stoi(m[2]);
    if (m[3].matched) e.path = m[3];
    return e;
}

// The JSON-RPC answer with `id` from a JSON or event-stream body.
std::optional<Json> find_answer(const httplib::Result& res, const Json& id) {
    const std::string type = res->get_header_value("Content-Type");
    if (type.find("text/event-stream") != std::string::npos) {
        std::size_t pos = 0;
        const std::string& b = res->body;
        while (pos < b.size()) {
            std::size_t end = b.find('\n', pos);
            if (end == std::string::npos) end = b.size();
            std::string line = b.substr(pos, end - pos);
            pos = end + 1;
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.rfind("data:", 0) != 0) continue;
            Json j = utils::parse_json_or_discarded(line.substr(5));
            if (j.is_object() && j.contains("id") && j["id"] == id) return j;
        }
        return std::nullopt;
    }
    Json j = utils::parse_json_or_discarded(res->body);
    if (j.is_array()) {
        for (auto& m : j)
            if (m.is_object() && m.contains("id") && m["id"] == id) return m;
        return std::nullopt;
    }
    if (j.is_object()) return j;
    return std::nullopt;
}

// An HTTP client that sends nothing over a connection until it knows that
// the server listening at the other end is this user's: another local user
// can listen on the endpoint's port whenever the application does not, and
// would otherwise be handed every task and its context. Each connection is
// checked once it is made, before its first byte goes out.
class OwnServerClient final : public httplib::ClientImpl {
public:
    using httplib::ClientImpl::ClientImpl;

    // Why the last connection was refused; empty when none was.
    const std::string& refusal() const { return refusal_; }

protected:
    bool create_and_connect_socket(Socket& socket, httplib::Error& error) override {
        if (!httplib::ClientImpl::create_and_connect_socket(socket, error)) return false;
        const auto ends = platform::connected_ends(static_cast<std::intptr_t>(socket.sock));
        platform::OwnerAnswer owner;
        if (ends && platform::listener_is_this_user(ends->remote_host, ends->remote_port, &owner)) return true;
        refusal_ = ends ? ends->remote_host + ":" + std::to_string(ends->remote_port) +
                              " is not served by this user (" + owner.detail + "); nothing was sent"
                        : "the connection's ends are unknown; nothing was sent";
        httplib::detail::close_socket(socket.sock);
        socket.sock = INVALID_SOCKET;
        error = httplib::Error::Connection;
        return false;
    }

private:
    std::string refusal_;
};

// The three exchanges of one call on one connection, with the headers the
// server's answer to initialize adds.
class ToolCallExchange {
public:
    ToolCallExchange(const Endpoint& ep, double timeout_s) : cli_(ep.host, ep.port), path_(ep.path) {
        // Head and body go out as two writes: without TCP_NODELAY the body
        // waits for the server's delayed acknowledgement.
        cli_.set_keep_alive(true);
        cli_.set_tcp_nodelay(true);
        if (timeout_s > 0) {
            const auto us = static_cast<long long>(timeout_s * 1e6);
            cli_.set_connection_timeout(std::chrono::microseconds(us));
            cli_.set_read_timeout(std::chrono::microseconds(us));
            cli_.set_write_timeout(std::chrono::microseconds(us));
        }
    }

    // Each step answers why it failed, or nothing.
    std::string initialize();
    std::string confirm_initialized();
    std::string call_tool(const std::string& tool, const Json& args, Json& result);
    // Closing a session the server kept; a failure here keeps the answer.
    void close() {
        if (!session_.empty()) cli_.Delete(path_, headers_);
    }
    const std::string& refusal() const { return cli_.refusal(); }

private:
    httplib::Result _post(const Json& msg) {
        return cli_.Post(path_, headers_, utils::dump_compact(msg), "application/json");
    }

    OwnServerClient cli_;
    const std::string path_;
    httplib::Headers headers_ = {{"Accept", "application/json, text/event-stream"}};
    std::string session_;
};

std::string ToolCallExchange::initialize() {
    Json init = Json::object();
    init["jsonrpc"] = "2.0";
    init["id"] = 0;
    init["method"] = "initialize";
    init["params"] = Json{{"protocolVersion", supported_protocol_versions().front()},
                          {"capabilities", Json::object()},
                          {"clientInfo", Json{{"name", "zephra-pipe-conduit"}, {"version", app_version()}}}};
    const auto r = _post(init);
    if (!r) return "connection failed: " + httplib::to_string(r.error());
    if (r->status != 200) return "initialize answered HTTP " + std::to_string(r->status);
    const auto init_answer = find_answer(r, 0);
    if (!init_answer || !init_answer->contains("result")) return "initialize failed";
    session_ = r->get_header_value("Mcp-Session-Id");
    if (!session_.empty()) headers_.emplace("Mcp-Session-Id", session_);
    const Json& ir = (*init_answer)["result"];
    if (ir.contains("protocolVersion") && ir["protocolVersion"].is_string())
        headers_.emplace("MCP-Protocol-Version", ir["protocolVersion"].get<std::string>());
    return {};
}

std::string ToolCallExchange::confirm_initialized() {
    const auto note = _post(Json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
    if (!note || note->status >= 400) return "initialized notification refused";
    return {};
}

std::string ToolCallExchange::call_tool(const std::string& tool, const Json& args, Json& result) {
    Json call = Json::object();
    call["jsonrpc"] = "2.0";
    call["id"] = 1;
    call["method"] = "tools/call";
    call["params"] = Json{{"name", tool}, {"arguments", args}};
    const auto r = _post(call);
    if (!r) return "connection failed: " + httplib::to_string(r.error());
    if (r->status != 200) return "tools/call answered HTTP " + std::to_string(r->status);
    const auto answer = find_answer(r, 1);
    if (!answer) return "no answer to tools/call";
    if (answer->contains("error")) return "tools/call failed: " + utils::dump_compact((*answer)["error"]);
    result = answer->value("result", Json::object());
    return {};
}

}  // namespace

HttpCallResult call_tool_over_http(const std::string& url, const std::string& tool, const Json& args,
                                   double timeout_s) {
    HttpCallResult out;
    const auto ep = parse_url(url);
    if (!ep) {
        out.error = "bad endpoint address " + url;
        return out;
    }
    ToolCallExchange exchange(*ep, timeout_s);
    out.error = exchange.initialize();
    if (out.error.empty()) out.error = exchange.confirm_initialized();
    if (out.error.empty()) out.error = exchange.call_tool(tool, args, out.result);
    if (!exchange.refusal().empty()) {
        out.refused = true;
        out.error = exchange.refusal();
        return out;
    }
    if (!out.error.empty()) return out;
    out.ok = true;
    exchange.close();
    return out;
}

}  // namespace zephra::conduit
