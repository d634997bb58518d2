#pragma once

// The X11 carrier of the automation layer (XTest input, XRandR monitors,
// XShm grabs).

#include "app/tools/desktop/automation.h"

#include <memory>

namespace zephra::tools::desk_control {

// Connects to $DISPLAY; throws std::runtime_error when that fails.
std::unique_ptr<InputBackend> make_x11_backend();

}  // namespace zephra::tools::desk_control
