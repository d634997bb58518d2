#include "app/agents/providers/relay_source.h"

#include "app/agents/model_ids.h"
#include "app/agents/providers/desk_moves.h"
#include "app/agents/providers/field_reads.h"
#include "app/agents/providers/relay_envelopes.h"
#include "app/agents/providers/text_length.h"
#include "app/backend/model_link.h"
#include "app/net/net_toolbox.h"
#include "app/diag/console.h"
#include "app/diag/span_clock.h"
#include "app/utils/json_fields.h"
#include "app/utils/numfmt.h"
#include "app/utils/text.h"

#include <chrono>
#include <cstdio>
#include <exception>

namespace zephra::agents::providers {

namespace {

using backend::ChatArgs;
using backend::GatewayEvent;
using backend::ModelLinkError;

constexpr std::int64_t kStreamMaxTokens = 16384;
constexpr std::int64_t kOneShotMaxTokens = 4096;
constexpr std::int64_t kThinkingBudget = 8192;

constexpr const char* kBlue = "\x1b[34m";
constexpr const char* kYellow = "\x1b[33m";
constexpr const char* kReset = "\x1b[0m";

using diag::console_line;

double seconds_now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// "52,318"
std::string group_thousands(std::size_t n) {
    std::string digits = std::to_string(n);
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i != 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

// Text form of a member that may be absent, null or empty ("" then).
std::string text_or_empty(const Json& map, const char* key) {
    return utils::member_text(map, key, {utils::Unset::falsy});
}

// A member, or an empty object when it is absent, null or empty.
Json member_or_empty_object(const Json& map, const char* key) {
    const Json* v = utils::given_member(map, key, utils::Unset::falsy);
    return v ? *v : Json::object();
}

// A usage count: absent, null, 0 and empty values are 0. A value that is no
// whole number also counts as 0, with a console warning, so that one odd
// field never costs a complete reply.
std::int64_t usage_count(const Json& usage, const char* key) {
    const Json& v = utils::member_or_null(usage, key);
    if (!utils::json_truthy(v)) return 0;
    if (auto n = utils::whole_number(v)) return *n;
    console_line(std::string(kYellow) + "[RelaySource] usage field " + key + " is not a whole number (" +
                 utils::cut_code_points(text_form(v), 80) + ") \xE2\x80\x94 counted as 0" + kReset);
    return 0;
}

const char* const kComputerDescription =
    "Operate the computer screen with GUI actions. Pass every action in one array: they run in order, and a "
    "screenshot is always taken after the last action has run.\n"
    "IMPORTANT: batch several actions into one call instead of making one call per action, for example "
    "[{\"action\":\"left_click\",\"coordinate\":[x,y]},{\"action\":\"type\",\"text\":\"hello\"},"
    "{\"action\":\"key\",\"text\":\"Return\"}]. Split into separate calls only when you need to see the "
    "screenshot before deciding the next step.\n"
    "Screen resolution: {w}x{h} pixels. Coordinates are [x, y] from the top-left corner.";

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
    for (std::size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
        s.replace(pos, from.size(), to);
    return s;
}

// A runtime error with exactly the text of `exc` (the callers throw it with
// `exc` nested as its cause).
std::runtime_error _model_link_runtime_error(const std::exception& exc) { return std::runtime_error(exc.what()); }

}  // namespace

// ---------------------------------------------------------------------------
// Set-up and tools

RelaySource::RelaySource(const std::optional<std::string>& model) : RelaySource(model, backend::get_model_link()) {}

RelaySource::RelaySource(const std::optional<std::string>& model, backend::ModelLink& llm) : _llm(&llm) {
    const std::string mid = normalize_job_runner_model(model.value_or(""));
    _current_model = (!model || is_backend_default_model(mid)) ? std::string(DEFAULT_MODEL_ID) : mid;
}

const Json& RelaySource::custom_computer_tool() {
    static const Json tool = [] {
        Json action = Json::object();
        action["type"] = "string";
        action["enum"] = Json::array({"screenshot", "left_click", "right_click", "double_click", "middle_click",
                                      "mouse_move", "type", "key", "scroll", "wait"});
        Json coordinate = Json::object();
        coordinate["type"] = "array";
        coordinate["items"] = Json{{"type", "integer"}};
        coordinate["minItems"] = 2;
        coordinate["maxItems"] = 2;
        Json item_props = Json::object();
        item_props["action"] = std::move(action);
        item_props["coordinate"] = std::move(coordinate);
        item_props["text"] = Json{{"type", "string"}};
        item_props["scroll_x"] = Json{{"type", "integer"}};
        item_props["scroll_y"] = Json{{"type", "integer"}};
        Json items = Json::object();
        items["type"] = "object";
        items["properties"] = std::move(item_props);
        items["required"] = Json::array({"action"});
        Json actions = Json::object();
        actions["type"] = "array";
        actions["description"] = "Actions to execute sequentially.";
        actions["items"] = std::move(items);
        Json schema = Json::object();
        schema["type"] = "object";
        schema["properties"] = Json{{"actions", std::move(actions)}};
        schema["required"] = Json::array({"actions"});
        Json t = Json::object();
        t["name"] = "computer";
        t["description"] = kComputerDescription;
        t["input_schema"] = std::move(schema);
        return t;
    }();
    return tool;
}

Json RelaySource::format_tools(const Json& tool_schemas, bool use_computer) const {
    if (!tool_schemas.is_array()) {
        throw std::invalid_argument(std::string("tool_schemas must be a list, got ") + tool_schemas.type_name());
    }
    Json out = Json::array();
    if (use_computer) {
        const Json& c = custom_computer_tool();
        std::string description = c["description"].get<std::string>();
        description = replace_all(description, "{w}", std::to_string(DOWNSCALE_WIDTH.value_or(0)));
        description = replace_all(description, "{h}", std::to_string(DOWNSCALE_HEIGHT.value_or(0)));
        Json rec = Json::object();
        rec["name"] = c["name"];
        rec["description"] = std::move(description);
        rec["input_schema"] = c["input_schema"];
        out.push_back(std::move(rec));
    }
    for (const auto& schema : tool_schemas) {
        if (!schema.is_object()) {
            throw std::invalid_argument(std::string("tool schema must be an object, got ") + schema.type_name());
        }
        auto name = schema.find("name");
        if (name == schema.end()) throw std::invalid_argument("tool schema has no \"name\"");
        Json rec = Json::object();
        rec["name"] = *name;
        rec["description"] = member_or(schema, "description", "");
        rec["input_schema"] = member_or(schema, "input_schema", Json{{"type", "object"}, {"properties", Json::object()}});
        out.push_back(std::move(rec));
    }
    return out;
}

std::optional<Json> RelaySource::_thinking_config(bool enable_thinking) {
    if (!enable_thinking) return std::nullopt;
    Json c = Json::object();
    c["enabled"] = true;
    c["budget_tokens"] = kThinkingBudget;
    return c;
}

// ---------------------------------------------------------------------------
// Final content

namespace {

// A tool_use block: a desktop call (its actions turned into ours) or a
// function call, as a call to run and as the item the history keeps.
void add_tool_use(const Json& block, Json& items, std::vector<ToolCall>& tool_calls,
                  std::vector<ComputerCall>& computer_calls) {
    const std::string name = text_or_empty(block, "name");
    const std::string call_id = text_or_empty(block, "id");
    const Json input = member_or_empty_object(block, "input");
    if (name == "computer") {
        if (!input.is_object()) {
            throw std::invalid_argument(std::string("computer input must be an object, got ") + input.type_name());
        }
        Json actions = member_or(input, "actions", Json::array());
        if (!actions.is_array()) actions = Json::array();
        ComputerCall call{call_id, {}};
        for (const auto& action : actions) {
            for (auto& proxy : claude_action_to_proxies(action)) call.actions.push_back(std::move(proxy));
        }
        computer_calls.push_back(std::move(call));
        Json item = Json::object();
        item["type"] = "computer_call";
        item["call_id"] = call_id;
        item["actions"] = std::move(actions);
        items.push_back(std::move(item));
        return;
    }
    std::string arguments = utils::dump_text(input);
    tool_calls.push_back(ToolCall{call_id, name, arguments});
    Json item = Json::object();
    item["type"] = "function_call";
    item["name"] = name;
    item["arguments"] = std::move(arguments);
    item["call_id"] = call_id;
    items.push_back(std::move(item));
}

// The reply's token counts; a usage that is there but no object counts as 0.
void read_usage(const Json& usage_data, ProviderResponse& r) {
    if (usage_data.is_object()) {
        r.usage.input_tokens = usage_count(usage_data, "input_tokens");
        r.usage.output_tokens = usage_count(usage_data, "output_tokens");
        r.usage.cached_tokens = usage_count(usage_data, "cached_tokens");
        r.usage.cache_creation_tokens = usage_count(usage_data, "cache_creation_input_tokens");
    } else if (utils::json_truthy(usage_data)) {
        console_line(std::string(kYellow) + "[RelaySource] usage is not an object (" +
                     utils::cut_code_points(text_form(usage_data), 80) + ") \xE2\x80\x94 counted as 0" + kReset);
    }
}

}  // namespace

ProviderResponse RelaySource::_build_from_content_list(const Json& content_list, const Json& usage_data) {
    if (!content_list.is_array()) {
        throw std::invalid_argument(std::string("content_list must be a list, got ") + content_list.type_name());
    }
    Json items = Json::array();
    std::vector<ToolCall> tool_calls;
    std::vector<ComputerCall> computer_calls;
    std::string joined;

    for (const auto& block : content_list) {
        if (!block.is_object()) {
            throw std::invalid_argument(std::string("content block must be an object, got ") + block.type_name());
        }
        const Json& type = member_ref(block, "type", empty_text_json());
        if (type == "thinking" || type == "redacted_thinking") continue;
        if (type == "text") {
            const Json& text = member_ref(block, "text", empty_text_json());
            if (!utils::json_truthy(text)) continue;
            if (!text.is_string()) {
                throw std::invalid_argument(std::string("text block text must be text, got ") + text.type_name());
            }
            joined += text.get_ref<const std::string&>();
        } else if (type == "tool_use") {
            add_tool_use(block, items, tool_calls, computer_calls);
        }
    }

    ProviderResponse r;
    r.id = "gateway";
    r.text = utils::trim(joined);
    if (!r.text.empty()) {
        Json part = Json::object();
        part["type"] = "output_text";
        part["text"] = r.text;
        Json message = Json::object();
        message["type"] = "message";
        message["role"] = "assistant";
        message["content"] = Json::array({std::move(part)});
        items.insert(items.begin(), std::move(message));
    }
    r.tool_calls = std::move(tool_calls);
    r.computer_calls = std::move(computer_calls);
    r.raw_output = std::move(items);

    read_usage(usage_data, r);
    return r;
}

// ---------------------------------------------------------------------------
// Streaming turn

namespace {

// What one streamed call has seen so far; local to the call.
struct StreamedSoFar {
    std::set<std::string> start_ids;
    std::set<std::string> done_ids;
    std::vector<std::string> text_parts;
    Json tool_ends = Json::array();
    std::optional<Json> final_data;
    double t_request = 0.0;
    std::optional<double> t_first_event;
    bool stop_requested = false;
};

void check_stream_request(const StreamRequest& request) {
    if (!request.tools.is_array()) {
        throw std::invalid_argument(std::string("tools must be a list, got ") + request.tools.type_name());
    }
    if (!request.input_msgs.is_array()) {
        throw std::invalid_argument(std::string("input_msgs must be a list, got ") +
                                    request.input_msgs.type_name());
    }
}

// The request record of a streamed call.
Json stream_request_fields(const StreamRequest& request, Json messages, const std::optional<Json>& thinking_config) {
    Json fields = Json::object();
    fields["messages"] = std::move(messages);
    fields["max_tokens"] = kStreamMaxTokens;
    fields["system_prompt"] = request.system_prompt.empty() ? Json(nullptr) : Json(request.system_prompt);
    fields["tools"] = request.tools.empty() ? Json(nullptr) : request.tools;
    fields["thinking_config"] = thinking_config ? *thinking_config : Json(nullptr);
    fields["temperature"] = request.enable_thinking ? 1.0 : request.temperature;
    apply_gateway_model_fields(fields, request.model);
    return fields;
}

// The request size on the console; a record that cannot be written is not
// measured.
void print_request_size(const Json& fields, std::size_t message_count, std::size_t tool_count) {
    try {
        const std::size_t bytes = text_length(fields);  // the body is written once, when it is sealed
        console_line(std::string(kBlue) + "[RelaySource] request body: " + group_thousands(bytes) + " bytes (" +
                     utils::format_fixed(static_cast<double>(bytes) / 1024.0, 1) + " KiB, " +
                     utils::format_fixed(static_cast<double>(bytes) / 1048576.0, 2) +
                     " MiB) | messages=" + std::to_string(message_count) + " tools=" + std::to_string(tool_count) +
                     " | inline=" + (inline_images_enabled() ? "ON" : "OFF") + kReset);
    } catch (const std::invalid_argument&) {
    } catch (const std::domain_error&) {
    }
}

// A "tool_use_start", "tool_use_input_delta" or "tool_use_end" event (object
// data); other types are ignored.
void map_tool_event(const Json& type, const Json& data, StreamedSoFar& so_far, const EventSink& on_event) {
    if (type == "tool_use_start") {
        const std::string tid = text_or_empty(data, "id");
        const std::string tname = text_or_empty(data, "name");
        so_far.start_ids.insert(tid);
        Json payload = Json::object();
        payload["name"] = tname;
        payload["id"] = tid;
        on_event(StreamEvent(StreamEvent::TOOL_USE_START, std::move(payload)));
    } else if (type == "tool_use_input_delta") {
        const std::string tid = text_or_empty(data, "id");
        const std::string partial = text_or_empty(data, "partial_json");
        if (tid.empty() || partial.empty()) return;
        Json payload = Json::object();
        payload["id"] = tid;
        payload["partial_json"] = partial;
        on_event(StreamEvent(StreamEvent::TOOL_USE_INPUT, std::move(payload)));
    } else if (type == "tool_use_end") {
        so_far.tool_ends.push_back(data);
        const std::string tid = text_or_empty(data, "id");
        const std::string tname = text_or_empty(data, "name");
        const std::string input_json = utils::dump_text(member_or_empty_object(data, "input"));
        if (tid.empty()) return;
        so_far.done_ids.insert(tid);
        Json payload = Json::object();
        payload["id"] = tid;
        payload["name"] = tname;
        payload["input_json"] = input_json;
        on_event(StreamEvent(StreamEvent::TOOL_USE_DONE, std::move(payload)));
    }
}

// One gateway event: kept, passed on as a stream event, or turned into the
// call's error.
void map_gateway_event(const GatewayEvent& ev, StreamedSoFar& so_far, const EventSink& on_event) {
    if (!so_far.t_first_event) {
        so_far.t_first_event = seconds_now();
        span_clock().log("model_first_token", {{"ttft_ms", (*so_far.t_first_event - so_far.t_request) * 1000.0}});
    }
    if (!ev.is_object()) {
        throw std::runtime_error(std::string("gateway event is not an object: ") +
                                 utils::cut_code_points(utils::dump_text(ev), 120));
    }
    const Json& type = member_ref(ev, "type", empty_text_json());
    const Json& data = utils::member_or_null(ev, "data");
    if (type == "final") {
        so_far.final_data = data.is_object() ? data : Json::object();
        return;
    }
    if (type == "error") {
        if (data.is_object()) {
            auto code = data.find("code");
            throw std::runtime_error(public_error_text(code == data.end() ? std::nullopt : std::optional<Json>(*code)));
        }
        throw std::runtime_error(public_error_text());
    }
    if (type == "text_delta") {
        if (!utils::json_truthy(data)) return;
        so_far.text_parts.push_back(text_form(data));
        on_event(StreamEvent(StreamEvent::TEXT_DELTA, data));
        return;
    }
    if (!data.is_object()) return;
    map_tool_event(type, data, so_far, on_event);
}

// The "final" data of a stream that ended without one, made from the
// streamed text and tool-use ends; an error when nothing was streamed.
Json synthesised_final(const StreamedSoFar& so_far) {
    if (so_far.text_parts.empty() && so_far.tool_ends.empty()) {
        throw std::runtime_error("Stream ended without final event");
    }
    Json content_list = Json::array();
    if (!so_far.text_parts.empty()) {
        std::string text;
        for (const auto& p : so_far.text_parts) text += p;
        content_list.push_back(Json{{"type", "text"}, {"text", std::move(text)}});
    }
    for (const auto& end : so_far.tool_ends) {
        Json block = Json::object();
        block["type"] = "tool_use";
        block["id"] = text_or_empty(end, "id");
        block["name"] = text_or_empty(end, "name");
        block["input"] = member_or_empty_object(end, "input");
        content_list.push_back(std::move(block));
    }
    console_line(std::string(kYellow) + "[RelaySource] stream ended without final event \xE2\x80\x94 synthesized from " +
                 std::to_string(so_far.text_parts.size()) + " text delta(s) and " +
                 std::to_string(so_far.tool_ends.size()) + " tool_use_end(s)" + kReset);
    return Json{{"content_list", std::move(content_list)}, {"usage", nullptr}};
}

// The timing line on the console and the timing-log entry of a finished call.
void report_stream_timing(const std::string& model, const ProviderResponse& response, const StreamedSoFar& so_far,
                          double t_done) {
    const double ttft = so_far.t_first_event.value_or(t_done) - so_far.t_request;
    const double total = t_done - so_far.t_request;
    const std::int64_t out_toks = response.usage.output_tokens;
    const double tpot_ms = out_toks > 1 ? (total - ttft) * 1000.0 / static_cast<double>(out_toks) : 0.0;
    console_line(std::string(kBlue) + "[RelaySource] stream \xE2\x80\x94 TTFT " + utils::format_fixed(ttft * 1000.0, 0) +
                 "ms | total " + utils::format_fixed(total, 2) + "s" + kReset);
    span_clock().log("model_response_done", {{"model", model},
                                             {"ttft_ms", ttft * 1000.0},
                                             {"tpot_ms", tpot_ms},
                                             {"total_ms", total * 1000.0},
                                             {"input_tokens", response.usage.input_tokens},
                                             {"output_tokens", out_toks},
                                             {"cached_tokens", response.usage.cached_tokens},
                                             {"cache_creation_tokens", response.usage.cache_creation_tokens}});
}

}  // namespace

ProviderResponse RelaySource::stream_response(StreamRequest request, const EventSink& on_event,
                                              const StopCheck& should_stop) {
    check_stream_request(request);
    if (should_stop && should_stop()) throw ProviderStopped();

    request.previous_response_id.reset();
    Json messages = internal_items_to_relay_envelopes(request.input_msgs);
    const std::optional<Json> thinking_config = _thinking_config(request.enable_thinking);
    StreamedSoFar so_far;
    so_far.t_request = seconds_now();
    const std::size_t message_count = messages.size();

    try {
        Json fields = stream_request_fields(request, std::move(messages), thinking_config);
        span_clock().log("model_request_sent", {{"model", request.model}, {"thinking", request.enable_thinking}});
        print_request_size(fields, message_count, request.tools.size());

        // Reading ends at "final" or when the consumer asks to stop; either
        // way the client closes the HTTP stream at once.
        const ChatArgs args = ChatArgs::from_fields(std::move(fields));
        auto stop_reading = [&] {
            if (so_far.final_data) return true;
            if (!so_far.stop_requested && should_stop && should_stop()) so_far.stop_requested = true;
            return so_far.stop_requested;
        };
        llm().stream_chat(args, [&](const GatewayEvent& ev) { map_gateway_event(ev, so_far, on_event); },
                          stop_reading);
    } catch (const ModelLinkError& e) {
        std::throw_with_nested(_model_link_runtime_error(e));
    }
    if (so_far.stop_requested) throw ProviderStopped();
    if (!so_far.final_data) so_far.final_data = synthesised_final(so_far);

    const double t_done = seconds_now();
    const Json& content = utils::member_or_null(*so_far.final_data, "content_list");
    ProviderResponse response = _build_from_content_list(utils::json_truthy(content) ? content : Json::array(),
                                                         utils::member_or_null(*so_far.final_data, "usage"));
    response.streamed_tool_use_start_ids = std::move(so_far.start_ids);
    response.streamed_tool_use_done_ids = std::move(so_far.done_ids);
    report_stream_timing(request.model, response, so_far, t_done);
    return response;
}

// ---------------------------------------------------------------------------
// One-shot response

std::string RelaySource::create_response(const OneShotRequest& request) {
    if (!request.input_msgs.is_array()) {
        throw std::invalid_argument(std::string("input_msgs must be a list, got ") +
                                    request.input_msgs.type_name());
    }
    Json messages = internal_items_to_relay_envelopes(request.input_msgs);
    try {
        Json fields = Json::object();
        fields["messages"] = std::move(messages);
        fields["system_prompt"] = request.system_prompt.empty() ? Json(nullptr) : Json(request.system_prompt);
        fields["max_tokens"] = kOneShotMaxTokens;
        apply_gateway_model_fields(fields, request.model);
        return llm().simple_chat(ChatArgs::from_fields(fields));
    } catch (const ModelLinkError& e) {
        std::throw_with_nested(_model_link_runtime_error(e));
    }
}

}  // namespace zephra::agents::providers
