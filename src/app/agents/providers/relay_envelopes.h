#pragma once

// History items to the LLM gateway's message list, and the routing members
// ("model", "provider") of a gateway chat request.
//
// Gateway messages are role messages ({"role": "user" | "assistant",
// "content": [blocks]}) whose blocks are text, image, tool-use and
// tool-result blocks. Consecutive blocks of one role are merged into one
// message; the list always begins with a user message.

#include "app/utils/json_text.h"

#include <optional>
#include <string>
#include <string_view>

namespace zephra::agents::providers {

// Converts history items (oldest first) into gateway messages. Items of
// kinds the gateway has no form for (reasoning, system, unknown) are
// skipped. Throws std::invalid_argument when `internal_items` is not an
// array, an item or content part is not an object, "arguments" is neither
// text nor empty, or an image reference that must be text is not.
Json internal_items_to_relay_envelopes(const Json& internal_items);

// Image source record for an image reference: a base64 source for a
// "data:image/..." URI with a comma, a url source for everything else.
Json _image_source(std::string_view url, std::string_view default_media_type = "image/jpeg");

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

}  // namespace zephra::agents::providers
