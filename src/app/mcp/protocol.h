#pragma once

// A small core of the Model Context Protocol (JSON-RPC 2.0): a server that
// answers initialize, ping, tools/list and tools/call for a fixed set of
// tools. The local endpoint and the stdio bridge program both build on it;
// the client exchange over streamable HTTP is the bridge's own
// (pipe_conduit/tool_call_client.h).

#include "app/utils/json_text.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zephra::mcp {

// JSON-RPC error codes.
inline constexpr int PARSE_ERROR = -32700;
inline constexpr int INVALID_REQUEST = -32600;
inline constexpr int METHOD_NOT_FOUND = -32601;
inline constexpr int INVALID_PARAMS = -32602;

// Protocol versions this side speaks, newest first.
const std::vector<std::string>& supported_protocol_versions();

struct ToolArg {
    std::string name;
    bool required = true;
    std::string default_value;  // for optional arguments
};

struct Tool {
    std::string name;
    std::string description;
    std::vector<ToolArg> args;  // all strings, in this order
    // Gets the checked arguments (every declared one present, defaults
    // filled, in declaration order); returns the tool's object, or nothing
    // for a tool that has no value to give.
    std::function<std::optional<Json>(const Json& args)> handler;

    Json input_schema() const;
};

class McpServer final {
public:
    McpServer(std::string name, std::string instructions, std::vector<Tool> tools);

    // Answers one JSON-RPC message; nothing for a notification. Never throws.
    std::optional<Json> handle_message(const Json& message);
    // Answers a body: one message or a batch. Nothing when no answer is due
    // (notifications only). Malformed text gets the parse error.
    std::optional<Json> handle_body(const std::string& body);

    const std::vector<Tool>& tools() const { return tools_; }

private:
    Json call_tool(const Json& params, const Json& id);

    std::string name_;
    std::string instructions_;
    std::vector<Tool> tools_;
};

Json jsonrpc_error(const Json& id, int code, const std::string& message);

// The "text" content of a tool result holding `value` (indented JSON text).
Json tool_result(const std::optional<Json>& value, bool is_error = false);

}  // namespace zephra::mcp
