#include "app/agents/uitars/model.h"
#include "app/utils/json_parse.h"

#include "app/agents/model_ids.h"
#include "app/net/wire_line.h"
#include "app/net/wire_settings.h"
#include "app/agents/uitars/model_input.h"
#include "app/utils/text.h"

#include <QString>

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace zephra::agents::uitars {

namespace {

std::mutex g_test_url_mutex;
std::optional<std::string> g_test_url;

std::string trim_slashes(std::string s) {
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

Json image_part(const std::string& url) { return Json{{"type", "image_url"}, {"image_url", Json{{"url", url}}}}; }
Json text_part(const std::string& text) { return Json{{"type", "text"}, {"text", text}}; }

// The image reference of a screenshot turn: its uploaded URL, a fresh
// upload, or the bytes inline.
std::string image_ref(Json& turn, const ImageUploader& uploader) {
    const std::string b64 = turn.value("image_b64", "");
    const std::string mime = turn.value("image_mime", "image/jpeg");
    if (uploader) {
        const std::string have = turn.value("_uploaded_url", "");
        if (!have.empty()) return have;
        const QByteArray bytes = QByteArray::fromBase64(QByteArray::fromStdString(b64));
        std::string url = uploader(bytes.toStdString(), mime);
        turn["_uploaded_url"] = url;
        return url;
    }
    return "data:" + mime + ";base64," + b64;
}

std::string bounds_text(const Json& turn) {
    return "The screenshot is " + std::to_string(turn.value("image_width", 0)) + "\u00d7" +
           std::to_string(turn.value("image_height", 0)) + " pixels.";
}

}  // namespace

UiTarsEndpoint uitars_endpoint_for(std::string_view model_name) {
    UiTarsEndpoint e;
    const std::string id = utils::trim(model_name);
    if (id == UITARS_A100_MODEL) {
        e = {wire_settings::UITARS_A100_BASE_URL + "/v1", wire_settings::uitars_api_key(true, false),
             wire_settings::UITARS_A100_UPSTREAM_MODEL};
    } else if (id == UITARS_4090_MODEL) {
        e = {wire_settings::UITARS_DEFAULT_BASE_URL, wire_settings::uitars_api_key(false, true),
             wire_settings::UITARS_4090_UPSTREAM_MODEL};
    } else {
        e = {wire_settings::UITARS_DEFAULT_BASE_URL, wire_settings::UITARS_API_KEY,
             id.empty() ? wire_settings::UITARS_DEFAULT_SERVED_MODEL : id};
    }
    std::lock_guard lock(g_test_url_mutex);
    if (g_test_url) e.base_url = *g_test_url;
    e.base_url = trim_slashes(e.base_url);
    return e;
}

void set_uitars_base_url_for_tests(std::optional<std::string> base_url) {
    std::lock_guard lock(g_test_url_mutex);
    g_test_url = std::move(base_url);
}

GUIAgentModel::GUIAgentModel(GUIAgentModelOptions o)
    : profile(get_profile(o.family)),
      family(o.family),
      model_name([&] {
          if (!o.base_url.empty()) return o.model_name.empty() ? wire_settings::UITARS_DEFAULT_SERVED_MODEL : o.model_name;
          return uitars_endpoint_for(o.model_name).served_model;
      }()),
      image_uploader(std::move(o.image_uploader)),
      request_timeout_(o.request_timeout),
      max_retries_(std::max(0, o.max_retries)),
      max_tokens_(o.max_tokens),
      temperature_(o.temperature),
      top_p_(o.top_p),
      wire_(std::move(o.wire_line)) {
    if (o.base_url.empty()) {
        const UiTarsEndpoint e = uitars_endpoint_for(o.model_name);
        base_url_ = e.base_url;
        api_key_ = o.api_key.value_or(e.api_key);
    } else {
        base_url_ = trim_slashes(o.base_url);
        api_key_ = o.api_key.value_or(wire_settings::UITARS_API_KEY);
    }
    if (!wire_) wire_ = std::make_shared<wire_line::WireClient>(wire_line::make_uitars_wire_line(base_url_, request_timeout_));
}

GUIAgentModel::~GUIAgentModel() = default;

Json GUIAgentModel::build_messages(const std::string& instruction, Json& conversations,
                                   const std::string& history_text) const {
    const std::string task = history_text.empty() ? instruction : history_text + "\n" + instruction;
    Json messages = Json::array();
    messages.push_back(Json{{"role", "system"}, {"content", profile.system_prompt + task}});

    auto screenshot_parts = [&](Json& turn) {
        Json content = Json::array();
        content.push_back(image_part(image_ref(turn, image_uploader)));
        if (profile.inject_screen_bounds) content.push_back(text_part(bounds_text(turn)));
        const std::string nudge = turn.value("nudge_text", "");
        if (!nudge.empty()) content.push_back(text_part(nudge));
        return content;
    };
    auto has_image = [](const Json& t) {
        return t.is_object() && t.value("from", "") == "human" && !t.value("image_b64", "").empty();
    };

    if (profile.single_turn_with_text_history) {
        // One turn: the earlier steps as text, then the newest screenshot.
        std::string steps;
        int n = 0;
        Json* newest = nullptr;
        for (Json& t : conversations) {
            if (has_image(t)) newest = &t;
            if (t.is_object() && t.value("from", "") == "gpt")
                steps += std::to_string(++n) + ". " + t.value("value", "") + "\n";
        }
        Json content = Json::array();
        if (!steps.empty()) content.push_back(text_part("Previous steps:\n" + steps));
        if (newest)
            for (Json& p : screenshot_parts(*newest)) content.push_back(std::move(p));
        messages.push_back(Json{{"role", "user"}, {"content", content}});
        return messages;
    }
    for (Json& t : conversations) {
        if (!t.is_object()) continue;
        const std::string from = t.value("from", "");
        if (from == "human") {
            if (has_image(t)) messages.push_back(Json{{"role", "user"}, {"content", screenshot_parts(t)}});
        } else if (from == "gpt") {
            messages.push_back(Json{{"role", "assistant"}, {"content", t.value("value", "")}});
        }
    }
    return messages;
}

Json GUIAgentModel::request_body(const Json& messages) const {
    Json body = Json::object();
    body["model"] = model_name;
    body["messages"] = messages;
    body["max_tokens"] = max_tokens_.value_or(profile.max_tokens);
    body["temperature"] = temperature_.value_or(profile.temperature);
    if (profile.send_top_p) body["top_p"] = top_p_.value_or(profile.top_p);
    if (profile.stop_strings) body["stop"] = *profile.stop_strings;
    if (profile.stop_token_ids) body["stop_token_ids"] = *profile.stop_token_ids;
    body["stream"] = false;
    return body;
}

ModelResult GUIAgentModel::invoke(const Json& messages, ImageSize image_size, std::pair<int, int> screen_size,
                                  double scale_factor) const {
    const Json body = request_body(messages);
    wire_line::CallArgs args;
    args.json = body;
    Headers headers;
    if (!api_key_.empty()) headers["Authorization"] = "Bearer " + api_key_;
    args.headers = headers;

    const auto started = std::chrono::steady_clock::now();
    HttpReply reply;
    for (int attempt = 0;; ++attempt) {
        std::string failure;
        try {
            reply = wire_->request("POST", base_url_ + "/chat/completions", args);
            if (reply.status < 500) break;
            failure = "HTTP " + std::to_string(reply.status);
        } catch (const std::exception& e) {
            failure = e.what();
        }
        if (attempt >= max_retries_) throw std::runtime_error("model request failed: " + failure);
        std::this_thread::sleep_for(std::chrono::milliseconds(500 * (attempt + 1)));
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (reply.status >= 400)
        throw std::runtime_error("model server answered HTTP " + std::to_string(reply.status) + ": " +
                                 utils::cut_code_points(utils::to_valid_utf8(reply.body), 300));
    Json data;
    try {
        data = utils::parse_json_limited(reply.body);
    } catch (const std::exception&) {
        throw std::runtime_error("model server sent a reply that is not JSON: " +
                                 utils::cut_code_points(utils::to_valid_utf8(reply.body), 200));
    }
    if (!data.is_object() || !data.contains("choices") || !data["choices"].is_array() || data["choices"].empty() ||
        !data["choices"][0].is_object())
        throw std::runtime_error("model reply has no choices");
    const Json& choice = data["choices"][0];
    const Json message = choice.value("message", Json::object());

    ModelResult r;
    if (message.is_object() && message.contains("content") && message["content"].is_string())
        r.prediction = message["content"].get<std::string>();
    if (message.is_object() && message.contains("reasoning_content") && message["reasoning_content"].is_string() &&
        !message["reasoning_content"].get_ref<const std::string&>().empty())
        r.thinking_blocks.push_back(message["reasoning_content"]);
    if (choice.contains("finish_reason") && choice["finish_reason"].is_string())
        r.finish_reason = choice["finish_reason"].get<std::string>();
    if (data.contains("id") && data["id"].is_string()) r.response_id = data["id"].get<std::string>();
    if (data.contains("usage") && data["usage"].is_object()) {
        const Json& u = data["usage"];
        r.usage = Json{{"prompt_tokens", u.value("prompt_tokens", Json())},
                       {"completion_tokens", u.value("completion_tokens", Json())},
                       {"cached_tokens", u.contains("prompt_tokens_details") && u["prompt_tokens_details"].is_object()
                                             ? u["prompt_tokens_details"].value("cached_tokens", Json())
                                             : Json()}};
        const Json out_tokens = u.value("completion_tokens", Json());
        if (out_tokens.is_number_integer() && out_tokens.get<long long>() > 0)
            r.tpot = seconds / static_cast<double>(out_tokens.get<long long>());
    }
    Json snapshot = body;
    snapshot.erase("messages");
    r.request_kwargs_snapshot = snapshot;
    r.parsed = parse_action_vlm(r.prediction.value_or(""), profile,
                                ScreenContext{static_cast<double>(screen_size.first), static_cast<double>(screen_size.second)},
                                image_size, scale_factor);
    return r;
}

}  // namespace zephra::agents::uitars
