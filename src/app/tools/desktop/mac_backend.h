#pragma once

// The macOS carrier of the automation layer (Quartz events at the HID tap,
// the main display's bounds, window-list grabs).

#include "app/tools/desktop/automation.h"

#include <memory>

namespace zephra::tools::desk_control {

// Throws std::runtime_error when Quartz cannot be reached.
std::unique_ptr<InputBackend> make_mac_backend();

}  // namespace zephra::tools::desk_control
