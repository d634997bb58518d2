#pragma once

// What the agent turn loop needs of desktop control to carry out a reply's
// computer call: a screenshot in model space, the execution and description
// of action records, and the focused window's text.
//
// The desktop-control module installs its implementation with
// set_desk_control(); until one is installed every operation fails with
// DeskControlUnavailable, so an agent offered the computer tool ends its turn
// with an action error instead of touching the desktop.

#include "app/agents/providers/desk_moves.h"

#include <array>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zephra::agents {

using providers::ActionProxy;

// The action types that move the pointer.
inline constexpr std::array<std::string_view, 5> MOUSE_ACTION_TYPES = {"click", "double_click", "move", "drag",
                                                                       "scroll"};
bool is_mouse_action_type(std::string_view type);

// Raised by an action when the automation layer's corner fail-safe fired
// (the pointer was pushed into a screen corner to stop the agent).
class DeskFailSafe : public std::runtime_error {
public:
    explicit DeskFailSafe(std::string library)
        : std::runtime_error(library + " fail-safe triggered"), library(std::move(library)) {}
    std::string library;  // the automation layer's name, for the stop notice
};

// Raised when no desktop control is installed.
class DeskControlUnavailable : public std::runtime_error {
public:
    DeskControlUnavailable() : std::runtime_error("desktop control is not available") {}
};

class DeskControl {
public:
    virtual ~DeskControl() = default;

    // Base64 text of a PNG of the target monitor resized to width x height
    // (none or 0: native size), pointer drawn in. Throws on failure.
    virtual std::string capture_screenshot_base64(std::optional<int> width, std::optional<int> height) = 0;
    // One line describing the actions; "(no actions)" for none.
    virtual std::string describe_actions(const std::vector<ActionProxy>& actions) = 0;
    // Carries out one action in model-space coordinates. Throws on failure
    // ("Unsupported action type: <type>", DeskFailSafe, permission errors).
    virtual void execute_action(const ActionProxy& action) = 0;
    // Text of the focused window's accessibility tree; none where unavailable.
    virtual std::optional<std::string> get_focused_window_text() = 0;
    // Blocks the calling thread for the settle pauses between actions.
    virtual void pause(double seconds);
};

// The installed desktop control (never null: a stand-in that throws
// DeskControlUnavailable when none was installed).
std::shared_ptr<DeskControl> desk_control();
// Installs `control` (null restores the stand-in).
void set_desk_control(std::shared_ptr<DeskControl> control);

}  // namespace zephra::agents
