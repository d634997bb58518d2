#include "app/mcp/protocol.h"
#include "app/utils/json_parse.h"

#include "app/diag/version.h"

namespace zephra::mcp {

const std::vector<std::string>& supported_protocol_versions() {
    static const std::vector<std::string> v = {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05",
                                               "2024-10-07"};
    return v;
}

Json jsonrpc_error(const Json& id, int code, const std::string& message) {
    Json e = Json::object();
    e["jsonrpc"] = "2.0";
    e["id"] = id;
    e["error"] = Json{{"code", code}, {"message", message}};
    return e;
}

namespace {

Json jsonrpc_result(const Json& id, Json result) {
    Json r = Json::object();
    r["jsonrpc"] = "2.0";
    r["id"] = id;
    r["result"] = std::move(result);
    return r;
}

bool valid_id(const Json& id) { return id.is_string() || id.is_number_integer() || id.is_number_unsigned(); }

std::string title_case(const std::string& name) {
    std::string t = name;
    if (!t.empty() && t[0] >= 'a' && t[0] <= 'z') t[0] = static_cast<char>(t[0] - 'a' + 'A');
    for (auto& c : t)
        if (c == '_') c = ' ';
    return t;
}

}  // namespace

Json Tool::input_schema() const {
    Json props = Json::object();
    Json required = Json::array();
    for (const auto& a : args) {
        Json p = Json::object();
        if (!a.required) p["default"] = a.default_value;
        p["title"] = title_case(a.name);
        p["type"] = "string";
        props[a.name] = std::move(p);
        if (a.required) required.push_back(a.name);
    }
    Json s = Json::object();
    s["properties"] = std::move(props);
    s["required"] = std::move(required);
    s["title"] = name + "Arguments";
    s["type"] = "object";
    return s;
}

Json tool_result(const std::optional<Json>& value, bool is_error) {
    Json item = Json::object();
    item["type"] = "text";
    item["text"] = value ? (value->is_string() ? value->get<std::string>() : utils::dump_indented(*value))
                         : std::string("null");
    Json r = Json::object();
    r["content"] = Json::array({item});
    r["isError"] = is_error;
    return r;
}

McpServer::McpServer(std::string name, std::string instructions, std::vector<Tool> tools)
    : name_(std::move(name)), instructions_(std::move(instructions)), tools_(std::move(tools)) {}

Json McpServer::call_tool(const Json& params, const Json& id) {
    if (!params.contains("name") || !params["name"].is_string())
        return jsonrpc_error(id, INVALID_PARAMS, "tools/call needs a tool name");
    const std::string name = params["name"].get<std::string>();
    const Tool* tool = nullptr;
    for (const auto& t : tools_)
        if (t.name == name) tool = &t;
    if (!tool) return jsonrpc_result(id, tool_result(Json("Unknown tool: " + name), true));
    Json given = params.contains("arguments") ? params["arguments"] : Json::object();
    if (given.is_null()) given = Json::object();
    if (!given.is_object())
        return jsonrpc_result(id, tool_result(Json("Invalid arguments for " + name + ": expected an object"), true));
    Json args = Json::object();
    for (const auto& a : tool->args) {
        if (!given.contains(a.name) || given[a.name].is_null()) {
            if (a.required)
                return jsonrpc_result(
                    id, tool_result(Json("Invalid arguments for " + name + ": " + a.name + " is required"), true));
            args[a.name] = a.default_value;
            continue;
        }
        if (!given[a.name].is_string())
            return jsonrpc_result(
                id, tool_result(Json("Invalid arguments for " + name + ": " + a.name + " must be a string"), true));
        args[a.name] = given[a.name];
    }
    try {
        return jsonrpc_result(id, tool_result(tool->handler(args)));
    } catch (const std::exception& e) {
        return jsonrpc_result(id, tool_result(Json("Error executing tool " + name + ": " + e.what()), true));
    }
}

std::optional<Json> McpServer::handle_message(const Json& msg) {
    if (!msg.is_object()) return jsonrpc_error(nullptr, INVALID_REQUEST, "Invalid Request");
    const bool has_id = msg.contains("id");
    const Json id = has_id && valid_id(msg["id"]) ? msg["id"] : Json(nullptr);
    if (has_id && !valid_id(msg["id"]) && !msg["id"].is_null())
        return jsonrpc_error(nullptr, INVALID_REQUEST, "Invalid Request: bad id");
    if (!msg.contains("jsonrpc") || msg["jsonrpc"] != "2.0")
        return jsonrpc_error(id, INVALID_REQUEST, "Invalid Request: jsonrpc must be \"2.0\"");
    if (!msg.contains("method")) {
        // A response to a request of ours: this server sends none.
        if (msg.contains("result") || msg.contains("error")) return std::nullopt;
        return jsonrpc_error(id, INVALID_REQUEST, "Invalid Request: no method");
    }
    if (!msg["method"].is_string()) return jsonrpc_error(id, INVALID_REQUEST, "Invalid Request: bad method");
    const std::string method = msg["method"].get<std::string>();
    const Json params = msg.contains("params") ? msg["params"] : Json::object();
    if (!has_id) return std::nullopt;  // notifications need no answer
    if (!params.is_object() && !params.is_null()) return jsonrpc_error(id, INVALID_PARAMS, "params must be an object");

    if (method == "initialize") {
        std::string version = supported_protocol_versions().front();
        if (params.is_object() && params.contains("protocolVersion") && params["protocolVersion"].is_string()) {
            const std::string asked = params["protocolVersion"].get<std::string>();
            for (const auto& v : supported_protocol_versions())
                if (v == asked) version = asked;
        }
        Json result = Json::object();
        result["protocolVersion"] = version;
        result["capabilities"] = Json{{"tools", Json{{"listChanged", false}}}};
        result["serverInfo"] = Json{{"name", name_}, {"version", app_version()}};
        if (!instructions_.empty()) result["instructions"] = instructions_;
        return jsonrpc_result(id, std::move(result));
    }
    if (method == "ping") return jsonrpc_result(id, Json::object());
    if (method == "tools/list") {
        Json list = Json::array();
        for (const auto& t : tools_) {
            Json d = Json::object();
            d["name"] = t.name;
            d["description"] = t.description;
            d["inputSchema"] = t.input_schema();
            list.push_back(std::move(d));
        }
        return jsonrpc_result(id, Json{{"tools", std::move(list)}});
    }
    if (method == "tools/call") return call_tool(params.is_object() ? params : Json::object(), id);
    return jsonrpc_error(id, METHOD_NOT_FOUND, "Method not found: " + method);
}

std::optional<Json> McpServer::handle_body(const std::string& body) {
    Json parsed = utils::parse_json_or_discarded(body);
    if (parsed.is_discarded()) return jsonrpc_error(nullptr, PARSE_ERROR, "Parse error");
    if (!parsed.is_array()) return handle_message(parsed);
    if (parsed.empty()) return jsonrpc_error(nullptr, INVALID_REQUEST, "Invalid Request: empty batch");
    Json answers = Json::array();
    for (const auto& m : parsed)
        if (auto a = handle_message(m)) answers.push_back(std::move(*a));
    if (answers.empty()) return std::nullopt;
    return answers;
}

}  // namespace zephra::mcp
