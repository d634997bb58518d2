#pragma once

// Turning one action of the model's built-in "computer" tool into action
// records for desktop control.
//
// The model sends maps such as {"action": "left_click", "coordinate": [640,
// 360]}; desktop control executes records in its own vocabulary ("click",
// "move", "keypress", ...). A record is an open set of named attributes:
// desktop control and the turn loop read them by name and supply their own
// default when an attribute is absent. No scaling happens here: coordinates
// stay in the space of the screenshots the model was shown.

#include "app/utils/json_text.h"

#include <string>
#include <string_view>
#include <vector>

namespace zephra::agents::providers {

// One desktop action, as named attributes. Attributes that were not set do
// not exist; `get` answers the caller's fallback for them. Values are kept
// exactly as the model sent them (a coordinate may be fractional, a scroll
// amount may be null).
class ActionProxy final {
public:
        ActionProxy() : attributes_(Json::object()) {}
    // `attributes` must be a JSON object; anything else is std::invalid_argument.
    explicit ActionProxy(Json attributes);

    bool has(std::string_view name) const;
    // The attribute, or `fallback` when it was not set.
    Json get(std::string_view name, Json fallback) const;
    // The record kind; "" when not set or not text.
    std::string type() const;

    const Json& attributes() const { return attributes_; }

private:
    Json attributes_;
};

// Converts one action map of the "computer" tool into records: one record,
// three for a triple click. Names are compared exactly; an unknown name
// (also "") becomes a record whose only attribute is `type` with that name.
// Throws std::invalid_argument when `claude_input` is not an object, and
// std::invalid_argument when a "key" action's "text" is present but not text.
std::vector<ActionProxy> claude_action_to_proxies(const Json& claude_input);

}  // namespace zephra::agents::providers
