#include "app/backend/model_link.h"
#include "app/utils/json_parse.h"

#include "app/backend/endpoint_map.h"
#include "app/backend/gateway_routing.h"
#include "app/utils/text.h"
#include "app/net/wire_settings.h"

#include <QLoggingCategory>

#include <cmath>
#include <memory>
#include <mutex>

Q_LOGGING_CATEGORY(lcModelLink, "app.clients.model_link")

namespace zephra::backend {

namespace {


constexpr std::string_view kDataPrefix = "data: ";
constexpr std::size_t kDebugPayloadCut = 120;
// Connect 30 s; read, write and pool 600 s. The read limit bounds each wait
// for the next piece of the body, not the whole reply.
const Timeout kStreamTimeout{30.0, 600.0, 600.0, 600.0};
constexpr double kSimpleTimeout = 300.0;

std::string api_path(std::string_view tail) { return std::string(GATEWAY_API_V1) + std::string(tail); }

// Null, false, zero and empty texts, lists and objects.
bool is_empty_value(const Json& v) { return !utils::json_truthy(v); }

std::string text_form(const Json& v) { return v.is_string() ? v.get<std::string>() : utils::dump_text(v); }

[[noreturn]] void type_error(const std::string& what) { throw std::invalid_argument(what); }

void check_args(const ChatArgs& a) {
    if (a.messages.is_null()) type_error("chat call: messages is required");
    if (!a.messages.is_array()) type_error(std::string("messages must be a list, got ") + a.messages.type_name());
    if (a.tools && !a.tools->is_array()) type_error(std::string("tools must be a list, got ") + a.tools->type_name());
    if (a.thinking_config && !a.thinking_config->is_object())
        type_error(std::string("thinking_config must be an object, got ") + a.thinking_config->type_name());
}

// Set when the consumer itself threw, so its error is not taken for the engine's.
struct ConsumerError {
    bool threw = false;
};

std::mutex& instance_lock() {
    static std::mutex m;
    return m;
}
// The current instance and every instance a test reset retired.
std::vector<std::unique_ptr<ModelLink>>& instances() {
    static std::vector<std::unique_ptr<ModelLink>> all;
    return all;
}
ModelLink* g_instance = nullptr;

}  // namespace

// ---------------------------------------------------------------------------
// Arguments

ChatArgs ChatArgs::from_fields(Json fields) {
    if (!fields.is_object()) type_error(std::string("chat fields must be an object, got ") + fields.type_name());
    ChatArgs a;
    auto text = [](const Json& v, const std::string& key) -> std::optional<std::string> {
        if (v.is_null()) return std::nullopt;
        if (!v.is_string()) type_error(key + " must be text, got " + v.type_name());
        return v.get<std::string>();
    };
    for (auto it = fields.begin(); it != fields.end(); ++it) {
        const std::string& key = it.key();
        Json& v = it.value();
        if (key == "messages") {
            a.messages = std::move(v);
        } else if (key == "model") {
            a.model = text(v, key);
        } else if (key == "system_prompt") {
            a.system_prompt = text(v, key);
        } else if (key == "provider") {
            a.provider = text(v, key);
        } else if (key == "tag") {
            a.tag = text(v, key);
        } else if (key == "tag_id") {
            a.tag_id = text(v, key);
        } else if (key == "max_tokens") {
            if (v.is_null()) continue;
            if (v.is_number_integer()) {
                a.max_tokens = v.get<std::int64_t>();
            } else if (v.is_number_float() && std::isfinite(v.get<double>()) &&
                       std::fabs(v.get<double>()) < 9.2e18) {
                a.max_tokens = static_cast<std::int64_t>(std::trunc(v.get<double>()));
            } else {
                type_error(std::string("max_tokens must be an integer, got ") + v.type_name());
            }
        } else if (key == "temperature") {
            if (v.is_null()) continue;
            if (!v.is_number()) type_error(std::string("temperature must be a number, got ") + v.type_name());
            a.temperature = v.get<double>();
        } else if (key == "tools") {
            if (!v.is_null()) a.tools = std::move(v);
        } else if (key == "thinking_config") {
            if (!v.is_null()) a.thinking_config = v;
        } else {
            type_error("chat call got an unexpected keyword argument '" + key + "'");
        }
    }
    check_args(a);
    return a;
}

// ---------------------------------------------------------------------------
// Instance

ModelLink::ModelLink(std::optional<std::string> base_url) {
    std::string base = base_url.value_or("");
    if (base.empty()) base = endpoint_map::get_llm_base_url();
    if (base.empty()) base = BUILD_CONFIG.llm_service_url;
    while (!base.empty() && base.back() == '/') base.pop_back();
    base_url_ = std::move(base);
}

ModelLink& ModelLink::get_instance(std::optional<std::string> base_url) {
    std::lock_guard<std::mutex> lock(instance_lock());
    if (!g_instance) {
        instances().push_back(std::make_unique<ModelLink>(std::move(base_url)));
        g_instance = instances().back().get();
    }
    return *g_instance;
}

void ModelLink::reset_instance_for_tests() {
    std::lock_guard<std::mutex> lock(instance_lock());
    g_instance = nullptr;
}

ModelLink& get_model_link() { return ModelLink::get_instance(); }

// ---------------------------------------------------------------------------
// Body and events

Json ModelLink::_build_payload(const ChatArgs& a, const std::optional<std::string>& usage_id,
                               std::optional<bool> is_byok, const std::optional<Json>& byok_keys) {
    check_args(a);
    Json body = Json::object();
    body["messages"] = a.messages;
    apply_gateway_model_fields(body, a.model, a.provider);
    if (a.max_tokens) body["max_tokens"] = *a.max_tokens;
    if (a.temperature) body["temperature"] = *a.temperature;  // always a floating-point number
    if (a.system_prompt) body["system_prompt"] = *a.system_prompt;
    if (a.tools) body["tools"] = *a.tools;
    if (a.thinking_config) body["thinking_config"] = *a.thinking_config;
    if (a.tag) body["tag"] = *a.tag;
    if (a.tag_id) body["tag_id"] = *a.tag_id;
    if (usage_id) body["usage_id"] = *usage_id;
    if (is_byok) body["is_byok"] = *is_byok;
    if (byok_keys) body["byok_keys"] = *byok_keys;
    return body;
}

std::pair<std::vector<GatewayEvent>, std::string> ModelLink::_parse_sse_buffer(std::string_view buffer) {
    std::vector<GatewayEvent> events;
    std::size_t start = 0;
    for (;;) {
        const std::size_t nl = buffer.find('\n', start);
        if (nl == std::string_view::npos) break;
        std::string_view line = buffer.substr(start, nl - start);
        start = nl + 1;
        while (!line.empty() && line.front() == '\r') line.remove_prefix(1);
        while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.substr(0, kDataPrefix.size()) != kDataPrefix) continue;
        const std::string payload = utils::trim(line.substr(kDataPrefix.size()));
        if (payload.empty()) continue;
        try {
            events.push_back(utils::parse_json_limited(payload));
        } catch (const Json::parse_error&) {
            const std::string cut = utils::cut_code_points(payload, kDebugPayloadCut);
            qCDebug(lcModelLink, "[ModelLink] skip invalid SSE JSON: %s", cut.c_str());
        }
    }
    return {std::move(events), std::string(buffer.substr(start))};
}

std::string ModelLink::_text_from_simple_data(const Json& data) {
    if (data.is_string()) return data.get<std::string>();
    if (data.is_object()) {
        for (const char* key : {"content", "text", "result", "message"}) {
            auto it = data.find(key);
            if (it != data.end() && !is_empty_value(*it)) return text_form(*it);
        }
        return {};
    }
    return is_empty_value(data) ? std::string() : text_form(data);
}

ModelLinkError ModelLink::_auth_error_to_llm(const AuthError& exc) {
    std::string message = exc.what();
    if (message.empty()) message = "error";
    Json data = nullptr;
    if (exc.data && !exc.data->is_null()) {
        data = exc.data->is_string() ? *exc.data : Json(utils::dump_text(*exc.data));
    }
    return ModelLinkError(message, exc.status, std::move(data));
}

// ---------------------------------------------------------------------------
// Calls

namespace {

// The longest line of the event stream the client accepts. One event is a
// delta or a small record (kilobytes); a line past this size is no event the
// gateway sends, and waiting for its end would only take memory.
constexpr std::size_t MAX_EVENT_LINE_BYTES = 16 * 1024 * 1024;

// `unfinished` holds no line end: all of it is one line still arriving.
void refuse_long_line(const std::string& unfinished) {
    if (unfinished.size() <= MAX_EVENT_LINE_BYTES) return;
    qCWarning(lcModelLink, "[ModelLink] stream line over %zu bytes; stream ended", MAX_EVENT_LINE_BYTES);
    throw ModelLinkError("the reply stream sent a line longer than " +
                         std::to_string(MAX_EVENT_LINE_BYTES / (1024 * 1024)) + " MiB");
}

}  // namespace

void ModelLink::stream_chat(const ChatArgs& args, const GatewayEventSink& on_event,
                            const StopCheck& should_stop) const {
    check_args(args);
    const Json body = _build_payload(args);

    bool stopped = false;
    ConsumerError consumer;
    std::string buffer;
    auto ask_stop = [&] {
        if (!stopped && should_stop && should_stop()) stopped = true;
        return stopped;
    };
    auto hand_over = [&](std::vector<GatewayEvent>& events) {
        for (auto& ev : events) {
            if (ask_stop()) return;
            try {
                on_event(ev);
            } catch (...) {
                consumer.threw = true;
                throw;
            }
        }
        ask_stop();
    };

    RequestOptions opts;
    opts.base_url = base_url_;
    opts.timeout = kStreamTimeout;
    try {
        net_toolbox().stream_post(
            api_path("/chat/stream"), body, opts,
            [&](const std::string& chunk) {
                if (stopped) return;
                buffer += chunk;
                // Only a chunk that ends a line can complete an event. A long
                // line arriving in small pieces is appended, not rescanned at
                // every piece, so parsing stays linear in the reply's length.
                if (chunk.find('\n') == std::string::npos) {
                    refuse_long_line(buffer);
                    ask_stop();
                    return;
                }
                auto [events, rest] = _parse_sse_buffer(buffer);
                buffer = std::move(rest);
                hand_over(events);
                refuse_long_line(buffer);
            },
            ask_stop);
    } catch (const AuthError& e) {
        if (consumer.threw) throw;
        std::throw_with_nested(_auth_error_to_llm(e));
    }
    if (stopped) return;
    if (!utils::trim(buffer).empty()) {
        auto [events, rest] = _parse_sse_buffer(buffer + "\n");
        hand_over(events);
    }
}

std::string ModelLink::simple_chat(const ChatArgs& args) const {
    check_args(args);
    const Json body = _build_payload(args);
    RequestOptions opts;
    opts.base_url = base_url_;
    opts.timeout = Timeout(kSimpleTimeout);
    Json data;
    try {
        data = net_toolbox().post(api_path("/chat/simple"), body, opts);
    } catch (const AuthError& e) {
        std::throw_with_nested(_auth_error_to_llm(e));
    }
    return _text_from_simple_data(data);
}

Json ModelLink::chat_completions(const Json& options) const {
    if (!options.is_object()) type_error(std::string("chat_completions options must be an object, got ") +
                                         options.type_name());
    auto opt = [&](const char* key) -> Json {
        auto it = options.find(key);
        return it == options.end() ? Json(nullptr) : *it;
    };
    const Json model = opt("model");
    Json messages = opt("messages");
    if (is_empty_value(messages)) messages = Json::array();

    Json payload = Json::object();
    payload["messages"] = std::move(messages);
    payload["max_tokens"] = opt("max_tokens");
    payload["temperature"] = opt("temperature");

    const std::string model_text = is_empty_value(model) ? std::string() : text_form(model);
    const Json provider_value = opt("provider");
    std::optional<std::string> provider;
    if (!provider_value.is_null()) {
        if (!provider_value.is_string()) type_error(std::string("provider must be text, got ") +
                                                    provider_value.type_name());
        provider = provider_value.get<std::string>();
    }
    apply_gateway_model_fields(payload, model_text, provider);
    if (!payload.contains("provider") && payload.contains("model")) {
        if (auto inferred = infer_provider(model_text); inferred && !inferred->empty())
            payload["provider"] = *inferred;
    } else if (!payload.contains("provider") && !payload.contains("model")) {
        payload["provider"] = "uitars";
    }

    RequestOptions opts;
    opts.base_url = base_url_;
    opts.timeout = Timeout(kSimpleTimeout);
    Json data;
    try {
        data = net_toolbox().post(api_path("/chat/simple"), payload, opts);
    } catch (const AuthError& e) {
        std::throw_with_nested(_auth_error_to_llm(e));
    }

    if (data.is_object() && data.contains("choices")) return data;
    const std::string text = _text_from_simple_data(data);
    Json usage = data.is_object() && data.contains("usage") ? data["usage"] : Json(nullptr);
    Json id = data.is_object() && data.contains("id") ? data["id"] : Json(nullptr);
    Json reply = Json::object();
    reply["id"] = std::move(id);
    Json choice = Json::object();
    choice["message"] = Json{{"content", text}};
    choice["finish_reason"] = "stop";
    reply["choices"] = Json::array({std::move(choice)});
    reply["usage"] = std::move(usage);
    return reply;
}

}  // namespace zephra::backend
