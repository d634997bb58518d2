#pragma once

// The abstract chat agent and its turn loop.
//
// An agent owns a provider (model access) and borrows the conversation's
// history store; one call of stream_chat() is one turn: the user's request
// becomes model calls and tool calls until a final answer, an error, a stop
// or the step limit. The turn runs on the calling thread and hands its
// events to a sink as they happen:
//
//     agent.conv_id = "c1";
//     agent.stream_chat(messages, [&](const StreamEvent& e) { ... }, should_stop,
//                       conversation_history, new_user_message);
//
// Stopping: `should_stop` is asked at the loop's check points, handed to
// every tool call and to the provider, and asked after every event the turn
// emits; once it answers true the turn ends at once and silently where it
// stands (the streaming model call is closed, a running tool is left to its
// own thread and its result dropped, nothing more is written to the history).
// A `should_stop` that throws counts as false.
//
// Subclasses supply system_prompt() and get_tools(); the other hooks have
// defaults.

#include "app/agents/providers/base.h"
#include "app/utils/json_text.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zephra::agents {

class HistoryKeeper;

using providers::EventSink;
using providers::Provider;
using providers::ProviderResponse;
using providers::StopCheck;
using providers::StreamEvent;
using providers::TokenUsage;

// What the chat worker needs of any agent it runs: a conversation id and
// one streamed turn.
class ChatAgent {
public:
    virtual ~ChatAgent() = default;
    ChatAgent() = default;
    ChatAgent(const ChatAgent&) = delete;
    ChatAgent& operator=(const ChatAgent&) = delete;

    // Set by the chat worker before the turn; copied into every tool call.
    std::string conv_id;

    // One turn. `messages` are the display messages (null counts as none);
    // `history_keeper` the conversation's store to adopt (null: rebuild the
    // agent's own store from `messages`); `new_user_message` the display
    // message just appended by the user (none for a bare continue). Failures
    // outside the model calls reach the caller as exceptions.
    virtual void stream_chat(const Json& messages, const EventSink& on_event, const StopCheck& should_stop = {},
                             std::shared_ptr<HistoryKeeper> history_keeper = nullptr,
                             const std::optional<Json>& new_user_message = std::nullopt) = 0;
};

class AgentBase : public ChatAgent {
public:
    // `model` none: the configured task model; else it is normalised. A null
    // provider is made by create_provider for that model.
    explicit AgentBase(std::shared_ptr<Provider> provider = nullptr,
                       std::optional<std::string> model = std::nullopt);
    ~AgentBase() override;

    // --- attributes subclasses may set in their constructor ----------------
    std::string default_model;   // not read by the base
    bool enable_thinking = true;

    // --- fields ---------------------------------------------------------------
    std::shared_ptr<Provider> provider;
    std::string model;
    std::shared_ptr<HistoryKeeper> history_keeper;  // own store until a turn adopts one

    // --- hooks ----------------------------------------------------------------
    // The agent's system prompt (may ask the back end; cached per conversation).
    virtual std::string system_prompt() = 0;
    // Tool schemas ({"name", "description", "input_schema"}) offered to the model.
    virtual std::vector<Json> get_tools() = 0;
    // Whether the model's built-in computer tool is offered.
    virtual bool use_computer() const { return false; }
    // Applied to every tool result text before events and history see it.
    virtual std::string on_tool_result(const std::string& tool_name, const Json& tool_input, std::string result);
    // Context line put before a user message for one attachment: the
    // recording note for a recording, "" otherwise.
    virtual std::string attachment_context_text(const Json& attachment);

    // --- the turn ---------------------------------------------------------------
    void stream_chat(const Json& messages, const EventSink& on_event, const StopCheck& should_stop = {},
                     std::shared_ptr<HistoryKeeper> history_keeper = nullptr,
                     const std::optional<Json>& new_user_message = std::nullopt) override;

    // --- helpers (public for tests) -------------------------------------------------
    bool _add_user_message_from_dict(const Json& message);
    void _sync_messages(const Json& messages);
    // Repairs unpaired calls, then the store's model input.
    Json _build_input();
    std::string _resolved_system_prompt();
    void _print_usage(const TokenUsage& usage) const;
    // The loop behind stream_chat, on the adopted store.
    void _run_turn(const StopCheck& should_stop, const EventSink& on_event);
    // Writes the step's pending outputs in the order of the reply's call
    // items and returns them in that order.
    std::vector<Json> _append_tool_outputs_in_order(const Json& raw_output,
                                                    const std::map<std::string, Json>& pending);
    // The completion verdict on the store's transcript.
    Json _run_completion_check();
    // Tool-call arguments: an empty map for empty or malformed text.
    static Json _parse_json(std::string_view raw);

private:
    struct Turn;
    class TurnAbandoned;
    bool run_computer_call(Turn& turn, const providers::ComputerCall& call, int step);
    void run_function_call(Turn& turn, const providers::ToolCall& call, int step);
    ProviderResponse call_model(Turn& turn, Json input, std::optional<std::string> previous_response_id = std::nullopt);
    // Steps of the turn loop; those returning bool say whether the turn goes on.
    bool begin_turn(Turn& turn);
    bool run_step(Turn& turn, int step);
    void track_desk_control(Turn& turn, const providers::ComputerCall* computer,
                            const std::vector<providers::ToolCall>& calls);
    bool answer_without_calls(Turn& turn, int step, const std::string& text);
    bool retry_empty_reply(Turn& turn, int step);
    bool check_completion(Turn& turn, int step, const std::string& text, bool& written);
    bool call_model_after_step(Turn& turn, int step, const std::vector<Json>& outputs);
    void end_at_max_steps(Turn& turn);
};

// Tests only: run the completion check regardless of the build switch (none
// restores the switch).
void set_finish_judge_switch_for_tests(std::optional<bool> on);

// The stop test of a turn: false without a check or when it throws.
bool stop_requested(const StopCheck& should_stop) noexcept;

}  // namespace zephra::agents
