#pragma once

// Private to the screen_errand files.

#include <stdexcept>

namespace zephra::tools {

// A Stop of the turn seen inside an action (a pause, a poll).
class ErrandStopped : public std::runtime_error {
public:
    ErrandStopped() : std::runtime_error("stopped by the user") {}
};

}  // namespace zephra::tools
