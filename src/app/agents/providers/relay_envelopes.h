#pragma once

// History items to the LLM gateway's message list; the routing members
// ("model", "provider") of a gateway chat request are named here too.
//
// Gateway messages are role messages ({"role": "user" | "assistant",
// "content": [blocks]}) whose blocks are text, image, tool-use and
// tool-result blocks. Consecutive blocks of one role are merged into one
// message; the list always begins with a user message.

#include "app/backend/gateway_routing.h"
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

// The routing members of a gateway request (backend/gateway_routing.h).
using backend::apply_gateway_model_fields;
using backend::infer_provider;
using backend::relay_source_for;

}  // namespace zephra::agents::providers
