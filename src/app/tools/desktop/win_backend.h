#pragma once

// The Windows carrier of the automation layer (user32 cursor, SendInput,
// system metrics, BitBlt grabs). Making it asks for per-monitor DPI
// awareness first, so that its coordinates are screen pixels.

#include "app/tools/desktop/automation.h"

#include <memory>

namespace zephra::tools::desk_control {

std::unique_ptr<InputBackend> make_win_backend();

}  // namespace zephra::tools::desk_control
