#pragma once

// The process-wide client of the back end's LLM gateway. Every model call of
// the program goes through it:
//
//   stream_chat       POST /api/v1/chat/stream; the server-sent events come
//                     back one by one, as soon as the line carrying each
//                     has arrived ("data: <json>" lines).
//   simple_chat       POST /api/v1/chat/simple; the reply as one text.
//   chat_completions  an OpenAI-style request over the simple endpoint,
//                     answered in the OpenAI response shape.
//
// Transport (bearer token, body envelope, retries, token refresh, unwrapping)
// belongs to `net_toolbox`; this client adds the body, the path, its base URL
// (from the endpoint map, fixed when the client is made), the time-outs, the
// event parsing and the conversion of `AuthError` into `ModelLinkError`.
//
//   ChatArgs a;
//   a.messages = Json::array({{{"role", "user"}, {"content", "hi"}}});
//   a.model = "gpt-5.5";
//   get_model_link().stream_chat(a, [&](const GatewayEvent& ev) { ... }, should_stop);

#include "app/net/net_toolbox.h"
#include "app/utils/json_text.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zephra::backend {

// The one error of a failed gateway call. The text is the request engine's
// error text ("error" when that was empty); `status` the HTTP status (0 when
// no reply came); `data` null or text (the back end's error body, as JSON
// text when it was structured). Thrown with the `AuthError` nested as cause.
class ModelLinkError : public std::runtime_error {
public:
    explicit ModelLinkError(const std::string& message, int status = 0, Json data = nullptr)
        : std::runtime_error(message), status(status), data(std::move(data)) {}
    int status;
    Json data;
};

// One event of the stream: the JSON value of one "data: " line, normally
// {"type": ..., "data": ...}. The client hands it on undecoded.
using GatewayEvent = Json;
using GatewayEventSink = std::function<void(const GatewayEvent&)>;

// The arguments of a chat call; unset members are left out of the body.
struct ChatArgs {
    Json messages;  // required: a JSON array of gateway messages
    std::optional<std::string> model;
    std::optional<std::int64_t> max_tokens;
    std::optional<std::string> system_prompt;
    std::optional<Json> tools;            // a JSON array
    std::optional<Json> thinking_config;  // a JSON object
    std::optional<std::string> provider;
    std::optional<std::string> tag;
    std::optional<std::string> tag_id;
    std::optional<double> temperature;

    // From a keyword map such as {"messages": [...], "max_tokens": 16384,
    // "temperature": 1.0, "model": "gpt-5.5"}; a null value means unset.
    // Throws std::invalid_argument for a key the chat calls do not take, a
    // value of the wrong JSON type, or a missing "messages".
    // Taken by value: a caller that moves its fields in gives up the
    // messages without a copy (they can hold megabytes of inline images).
    static ChatArgs from_fields(Json fields);
};

class ModelLink final {
public:
    // `base_url` unset or empty: the endpoint map's LLM base URL, asked now,
    // else the build's LLM service URL. Trailing "/" characters are removed.
    explicit ModelLink(std::optional<std::string> base_url = std::nullopt);

    // The process-wide client, made at the first call; a base URL passed
    // later is ignored.
    static ModelLink& get_instance(std::optional<std::string> base_url = std::nullopt);
    // Tests only: the next get_instance() makes a new client. References to
    // the old one stay valid.
    static void reset_instance_for_tests();

    const std::string& base_url() const { return base_url_; }

    // Streamed chat. Argument errors (std::invalid_argument) are thrown
    // before anything is sent. Each event goes to `on_event` as soon as its
    // line is complete. `should_stop` is asked after every event and while
    // waiting for the network: when it answers true the HTTP stream is
    // closed at once, remaining events are dropped and the call returns
    // normally. Engine failures are thrown as ModelLinkError; an exception
    // thrown by `on_event` passes through unchanged.
    void stream_chat(const ChatArgs& args, const GatewayEventSink& on_event,
                     const StopCheck& should_stop = {}) const;

    // One-shot chat: the reply text (see _text_from_simple_data).
    std::string simple_chat(const ChatArgs& args) const;

    // An OpenAI chat-completions request (keyword map: "model", "messages",
    // "max_tokens", "temperature", "provider"; other keys are ignored) over
    // the simple endpoint; the answer in the OpenAI response shape.
    Json chat_completions(const Json& options) const;

    // The request body: "messages", then "model"/"provider" as the routing
    // rules write them, then the set members in a fixed order.
    static Json _build_payload(const ChatArgs& args, const std::optional<std::string>& usage_id = std::nullopt,
                               std::optional<bool> is_byok = std::nullopt,
                               const std::optional<Json>& byok_keys = std::nullopt);
    // Complete lines of `buffer` to events; the unfinished last line is the
    // remainder.
    static std::pair<std::vector<GatewayEvent>, std::string> _parse_sse_buffer(std::string_view buffer);
    // The reply text of simple chat data.
    static std::string _text_from_simple_data(const Json& data);
    static ModelLinkError _auth_error_to_llm(const AuthError& exc);

private:
    std::string base_url_;
};

// The process-wide client.
ModelLink& get_model_link();

// Path prefix of every back-end REST and gateway path.
inline constexpr std::string_view GATEWAY_API_V1 = "/api/v1";

}  // namespace zephra::backend
