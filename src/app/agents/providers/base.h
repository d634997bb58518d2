#pragma once

// Model-access types shared by every agent: the events a streamed model
// call hands to its consumer, the parts of a finished reply, and the
// abstract `Provider`.
//
// A streamed call is expressed as a push sink plus a stop check: the
// provider calls the sink once per event, synchronously, on the caller's
// thread, asks the stop check between steps and after every event, and
// returns the final `ProviderResponse`. When the stop check answers true
// the call ends where it stands (the HTTP stream is closed, nothing more is
// built or logged) and `ProviderStopped` is thrown.

#include "app/agents/providers/desk_moves.h"

#include "app/utils/json_text.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zephra::agents::providers {

// The kinds of `StreamEvent`, reachable as `StreamEvent::TEXT_DELTA` etc.
enum class StreamEventKind {
    TEXT_DELTA,             // data: text chunk
    TOOL_USE_START,         // data: {"name", "id"}
    TOOL_USE_INPUT,         // data: {"id", "partial_json"}
    TOOL_USE_DONE,          // data: {"id", "name", "input_json"}
    TOOL_PROGRESS,          // data: {"id", "name", "event"}
    TOOL_RESULT,            // data: {"id", "name", "result"}
    FINAL,                  // data: final answer text
    ERROR,                  // data: error text
    DESK_CONTROL_ACTIVE,    // data: null
    DESK_CONTROL_INACTIVE,  // data: null
    MOUSE_ACTION_ACTIVE,    // data: desktop action type (text) or null
    MOUSE_ACTION_INACTIVE,  // data: desktop action type (text) or null
};

// Upper-case name of a kind ("TEXT_DELTA"), for logs and test output.
std::string_view to_string(StreamEventKind kind);

// One event of a model call or an agent turn.
struct StreamEvent {
    using Kind = StreamEventKind;
    using enum StreamEventKind;

    Kind type = TEXT_DELTA;
    Json data;  // null when the kind carries no data

    StreamEvent() = default;
    StreamEvent(Kind kind, Json payload = nullptr) : type(kind), data(std::move(payload)) {}

    // `data` as text: the string itself, "" for null, the JSON text otherwise.
    std::string text() const;
};

using EventSink = std::function<void(const StreamEvent&)>;
// Answers whether the consumer wants the running call abandoned.
using StopCheck = std::function<bool()>;

// One call of an ordinary tool: `arguments` is the tool input as JSON text
// (keys in the model's order, ", " and ": " separators, non-ASCII kept).
struct ToolCall {
    std::string call_id;
    std::string name;
    std::string arguments;
};

// One call of the built-in computer tool.
struct ComputerCall {
    std::string call_id;
    std::vector<ActionProxy> actions;
};

struct TokenUsage {
    std::int64_t input_tokens = 0;
    std::int64_t output_tokens = 0;
    std::int64_t cached_tokens = 0;
    std::int64_t cache_creation_tokens = 0;
};

// The end value of one streamed model call.
struct ProviderResponse {
    std::string id;
    std::string text;
    std::vector<ToolCall> tool_calls;
    std::vector<ComputerCall> computer_calls;
    // History items of the reply, in history form: the assistant message
    // (only for non-empty text, always first), then "function_call" and
    // "computer_call" items in the model's order. Always a JSON array.
    Json raw_output = Json::array();
    TokenUsage usage;
    // Call ids whose TOOL_USE_START / TOOL_USE_DONE the provider already
    // streamed; the turn loop does not announce them again.
    std::set<std::string> streamed_tool_use_start_ids;
    std::set<std::string> streamed_tool_use_done_ids;
};

// Arguments of `Provider::stream_response`. Fill by name:
//   provider.stream_response({.model = m, .tools = t, .system_prompt = p,
//                             .input_msgs = std::move(items),
//                             .enable_thinking = false}, sink, stop);
struct StreamRequest {
    std::string model;
    Json tools = Json::array();       // gateway tool records (format_tools)
    std::string system_prompt;
    Json input_msgs = Json::array();  // history items, oldest first
    std::optional<std::string> previous_response_id;  // accepted, unused
    double temperature = 0.0;         // used only when thinking is off
    bool enable_thinking = true;
};

// Arguments of `Provider::create_response`.
struct OneShotRequest {
    std::string model;
    std::string system_prompt;
    Json input_msgs = Json::array();
};

// Thrown by `stream_response` when its stop check asked it to end. A stop
// is a deliberate end of the call, never a failure to report or retry:
// consumers catch it before std::exception.
class ProviderStopped final : public std::exception {
public:
    const char* what() const noexcept override { return "stopped"; }
};

// Abstract model access used by the agents. Implementations run every call
// on the caller's thread and keep no per-call state between calls.
class Provider {
public:
    virtual ~Provider() = default;
    Provider() = default;
    Provider(const Provider&) = delete;
    Provider& operator=(const Provider&) = delete;

    virtual std::string default_model() const = 0;
    virtual bool supports_continuation() const = 0;

    // Tool schema records ({"name", "description", "input_schema"}) to the
    // provider's tool records; a JSON array either way.
    virtual Json format_tools(const Json& tool_schemas, bool use_computer) const = 0;

    // One streamed model call. Events go to `on_event` as they arrive; the
    // return value is the finished reply. Failures are thrown (their text
    // is fit to show the user); a stop throws `ProviderStopped`.
    virtual ProviderResponse stream_response(StreamRequest request, const EventSink& on_event,
                                             const StopCheck& should_stop = {}) = 0;

    // One non-streamed call; the whole reply text.
    virtual std::string create_response(const OneShotRequest& request) = 0;
};

}  // namespace zephra::agents::providers
