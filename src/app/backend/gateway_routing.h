#pragma once

// The routing members ("model", "provider") of an LLM gateway chat request:
// which provider a model id names, and writing both into a request body.

#include "app/utils/json_text.h"

#include <optional>
#include <string>
#include <string_view>

namespace zephra::backend {

// Provider name ("anthropic", "openai", "uitars") inferred from a model id,
// or none for back-end-default ids and ids that match no known prefix.
std::optional<std::string> infer_provider(std::string_view model);
// As infer_provider, for an id that may be absent.
std::optional<std::string> relay_source_for(const std::optional<std::string>& model);

// Writes "model" and "provider" into `fields` for ids the back end does not
// choose itself; writes nothing for back-end-default ids and never removes
// members. A non-empty `provider` is written as given. Throws
// std::invalid_argument when `fields` is not an object.
void apply_gateway_model_fields(Json& fields, const std::optional<std::string>& model,
                                const std::optional<std::string>& provider = std::nullopt);

}  // namespace zephra::backend
