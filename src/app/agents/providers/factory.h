#pragma once

// The provider factory: every agent gets its model access from here.

#include "app/agents/providers/base.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zephra::agents::providers {

// The gateway provider for a model id: `model` when given and not empty,
// else `name`.
std::shared_ptr<Provider> create_provider(std::string_view name,
                                          const std::optional<std::string>& model = std::nullopt);

// Tests only: make create_provider call `make` (given the chosen model id)
// instead of building the gateway provider; an empty function restores it.
void set_provider_maker_for_tests(std::function<std::shared_ptr<Provider>(const std::string& model)> make);

}  // namespace zephra::agents::providers
