#pragma once

// What the GUI-agent loop needs of the desktop: a screenshot for the model
// and the execution of one action record at a time. Failures are exceptions.

#include "app/agents/uitars/move_reader.h"

#include <string>

namespace zephra::agents::uitars {

// One capture: PNG bytes, its pixel size, and the factor that turns capture
// pixels into the pointer coordinates `execute` receives (1.0 when the
// capture is empty).
struct Screenshot {
    std::string png;
    int width = 0;
    int height = 0;
    double scale_factor = 1.0;
};

class Operator {
public:
    virtual ~Operator() = default;
    Operator() = default;
    Operator(const Operator&) = delete;
    Operator& operator=(const Operator&) = delete;

    virtual Screenshot screenshot() = 0;
    virtual void execute(const GuiAction& parsed) = 0;
    // Lets go of every button and key this operator still holds down; the
    // loop calls it when a run ends, however it ends. Never throws.
    virtual void release_held() noexcept {}
};

}  // namespace zephra::agents::uitars
