#pragma once

// The loader of this build's own implementation of the platform facade:
// macOS and Windows builds make theirs, other systems have none (the
// fallback answers).

#include <functional>
#include <memory>

#include "app/platform/platform.h"

namespace zephra::platform {

std::function<std::unique_ptr<PlatformImpl>()> native_implementation_loader();

}  // namespace zephra::platform
