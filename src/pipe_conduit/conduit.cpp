#include "pipe_conduit/conduit.h"

#include "app/diag/console.h"
#include "app/mcp/bridge.h"
#include "app/mcp/protocol.h"
#include "app/mcp/server.h"
#include "app/utils/json_parse.h"
#include "pipe_conduit/tool_call_client.h"

#include <cstring>

namespace zephra::conduit {

int port_for(const char* zephra_dev) { return zephra_dev && std::strcmp(zephra_dev, "1") == 0 ? 17343 : 17342; }

std::string endpoint_for(int port) { return "http://127.0.0.1:" + std::to_string(port) + "/mcp"; }

namespace {

Json not_available() { return mcp::_error_result(NOT_AVAILABLE); }

Json plain_text(const std::string& text) {
    Json r = Json::object();
    r["status"] = "completed";
    r["summary"] = text;
    r["observations"] = Json::array();
    r["screenshots"] = Json::array();
    r["duration"] = 0.0;
    r["error"] = nullptr;
    return r;
}

}  // namespace

std::optional<Json> _call_http(const std::string& endpoint, const std::string& tool, const Json& args) {
    const HttpCallResult r = call_tool_over_http(endpoint, tool, args);
    if (r.refused) diag::console_error_printf("pipe_conduit: %s\n", r.error.c_str());
    if (!r.ok) return not_available();
    const Json content = r.result.value("content", Json::array());
    if (!content.is_array() || content.empty()) return Json{{"status", "failed"}, {"error", "No response from Zephra"}};
    const Json& first = content[0];
    const std::string text =
        first.is_object() && first.contains("text") && first["text"].is_string() ? first["text"].get<std::string>()
                                                                                   : utils::dump_text(first);
    // A reply the application marks as an error is a failure, never
    // "completed" (the argument checks and tool crashes answer this way).
    if (r.result.value("isError", false) == true) return mcp::_err(text);
    Json parsed = utils::parse_json_or_discarded(text);
    if (!parsed.is_discarded()) {
        if (parsed.is_object()) return parsed;
        if (parsed.is_null()) return std::nullopt;
    }
    return plain_text(text);
}

int serve(std::istream& in, std::ostream& out, const std::string& endpoint) {
    std::vector<mcp::Tool> tools = mcp::gui_task_tools();
    tools[0].handler = [endpoint](const Json& args) {
        Json fwd = Json::object();
        fwd["task"] = args["task"];
        fwd["context"] = args["context"];
        return _call_http(endpoint, "run_gui_task", fwd);
    };
    tools[1].handler = [endpoint](const Json& args) {
        Json fwd = Json::object();
        fwd["task_id"] = args["task_id"];
        return _call_http(endpoint, "get_task_result", fwd);
    };
    mcp::McpServer server(mcp::SERVER_NAME, "", tools);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.find_first_not_of(" \t") == std::string::npos) continue;
        if (auto answer = server.handle_body(line)) {
            out << utils::dump_compact(*answer) << '\n';
            out.flush();
        }
    }
    return 0;
}

}  // namespace zephra::conduit
