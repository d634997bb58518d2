#pragma once

// The agents' model provider: every model call goes to the back end's LLM
// gateway through the process-wide `ModelLink`.
//
//   RelaySource provider(model);                 // bound to get_model_link()
//   Json tools = provider.format_tools(schemas, /*use_computer=*/false);
//   ProviderResponse r = provider.stream_response(
//       {.model = model, .tools = tools, .system_prompt = prompt,
//        .input_msgs = history_items, .enable_thinking = false},
//       [&](const StreamEvent& ev) { ... },       // TEXT_DELTA, TOOL_USE_*
//       [&] { return stop_requested; });          // ends the call promptly
//
// A streamed call converts the history items to gateway messages, sends one
// request, maps the gateway's events to stream events as they arrive and
// builds the response from the "final" event (or, when the stream ends
// without one, from the streamed text and tool-use ends). It prints the
// request size and the time to first event on the console and writes three
// timing-log entries. Gateway failures become std::runtime_error with the
// gateway client's text (the ModelLinkError nested as cause); a stop throws
// `ProviderStopped` after the HTTP stream was closed, and is never retried.

#include "app/agents/providers/base.h"
#include "app/utils/json_text.h"

#include <optional>
#include <stdexcept>
#include <string>

namespace zephra::backend {
class ModelLink;
}

namespace zephra::agents::providers {

class RelaySource final : public Provider {
public:
    // The provider for `model`, bound to the process-wide gateway client.
    // Back-end-default ids (absent, "", "pro", "claude-sonnet-4-6") are kept
    // as "" (the back end chooses); others trimmed.
    explicit RelaySource(const std::optional<std::string>& model = std::nullopt);
    // The same, bound to the given client (which must outlive the provider).
    RelaySource(const std::optional<std::string>& model, backend::ModelLink& llm);

    std::string default_model() const override { return _current_model; }
    bool supports_continuation() const override { return false; }

    // Gateway tool records: the built-in computer tool first when asked for,
    // then {"name", "description", "input_schema"} of every schema in order
    // (a missing description is "", a missing input schema an empty object
    // schema; other keys are dropped). Throws std::invalid_argument when
    // `tool_schemas` is not an array or a schema has no "name".
    Json format_tools(const Json& tool_schemas, bool use_computer) const override;

    ProviderResponse stream_response(StreamRequest request, const EventSink& on_event,
                                     const StopCheck& should_stop = {}) override;

    // One call of the simple endpoint: no tools, no thinking, at most 4096
    // output tokens; the reply text as the gateway client returns it.
    std::string create_response(const OneShotRequest& request) override;

    // {"enabled": true, "budget_tokens": 8192} when thinking is on.
    static std::optional<Json> _thinking_config(bool enable_thinking);

    // The final content list and usage of a reply to a response.
    static ProviderResponse _build_from_content_list(const Json& content_list, const Json& usage_data);

    // The gateway record of the built-in "computer" tool, description
    // holding the {w} and {h} placeholders.
    static const Json& custom_computer_tool();

    backend::ModelLink& llm() const { return *_llm; }

private:
    std::string _current_model;
    backend::ModelLink* _llm;
};

}  // namespace zephra::agents::providers
