#include "app/backend/gateway_routing.h"

#include "app/data/task_models.h"

#include <initializer_list>
#include <stdexcept>

namespace zephra::backend {

using task_models::is_backend_default_model;
using task_models::normalize_job_runner_model;

namespace {

std::string lower_ascii(std::string text) {
    for (auto& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

bool starts_with_any(std::string_view text, std::initializer_list<std::string_view> prefixes) {
    for (auto prefix : prefixes) {
        if (text.starts_with(prefix)) return true;
    }
    return false;
}

}  // namespace

std::optional<std::string> infer_provider(std::string_view model) {
    const std::string id = normalize_job_runner_model(std::string(model));
    if (is_backend_default_model(id)) return std::nullopt;
    const std::string lower = lower_ascii(id);
    if (starts_with_any(lower, {"claude"})) return "anthropic";
    if (starts_with_any(lower, {"gpt", "o1-", "o3-", "o4-", "chatgpt"})) return "openai";
    if (starts_with_any(lower, {"ui-tars", "uitars"})) return "uitars";
    return std::nullopt;
}

std::optional<std::string> relay_source_for(const std::optional<std::string>& model) {
    const std::string id = normalize_job_runner_model(model.value_or(""));
    if (is_backend_default_model(id)) return std::nullopt;
    return infer_provider(id);
}

void apply_gateway_model_fields(Json& fields, const std::optional<std::string>& model,
                                const std::optional<std::string>& provider) {
    if (!fields.is_object()) {
        throw std::invalid_argument(std::string("fields must be an object, got ") + fields.type_name());
    }
    const std::string id = normalize_job_runner_model(model.value_or(""));
    if (id.empty() || is_backend_default_model(id)) return;
    const std::optional<std::string> name = provider && !provider->empty() ? provider : relay_source_for(id);
    fields["model"] = id;
    if (name && !name->empty()) fields["provider"] = *name;
}

}  // namespace zephra::backend
