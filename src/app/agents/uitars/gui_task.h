#pragma once

// The GUI agent's entry: everything a caller needs (the chat adapter, the
// loop, its model client, the operators, the model profiles, the one-shot
// screen_probe_grounding and screen_probe_judge) and the synchronous run of
// one task on the local desktop.

#include "app/agents/uitars/agent.h"
#include "app/agents/uitars/model.h"
#include "app/agents/uitars/operators/base.h"
#include "app/agents/uitars/operators/pointer_driver.h"
#include "app/agents/uitars/probe_runner.h"
#include "app/agents/uitars/profiles.h"
#include "app/utils/json_text.h"

#include <filesystem>
#include <optional>
#include <string>

namespace zephra::agents::uitars {

struct GuiTaskResult {
    std::string status;  // a StatusEnum text, or "no_op" for an empty task
    Json conversations = Json::array();
    std::optional<std::string> screenshot_url;
};

// Runs `task` (trimmed) with the served model `model` (none or empty:
// "ui-tars") on this thread until the loop ends, then uploads a screenshot
// of the final screen. Reads UITARS_FAMILY, UITARS_MAX_STEPS (a bad number
// throws before anything runs), UITARS_SHOW_MARKER, UITARS_IMAGE_SCALE and
// UITARS_DUMP_DIR (every screenshot sent to the model is written to
// <dump root>/<start time>/step_NNN_<sent>_from_<screen>.jpg).
GuiTaskResult run_gui_task(const std::optional<std::string>& task, const std::optional<std::string>& model = std::nullopt);

// The file name of one step's dump.
std::string dump_file_name(int step, std::pair<int, int> sent, std::pair<int, int> screen);

}  // namespace zephra::agents::uitars
