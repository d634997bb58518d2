#pragma once

// Helpers of the agent turn loop, for agent_base*.cpp and its tests.

#include "app/utils/json_text.h"

#include <string>
#include <utility>
#include <vector>

namespace zephra::agents {

// Normalises one tool result into its text (texts joined by line breaks)
// and its image references, in block order.
std::pair<std::string, std::vector<std::string>> _split_tool_result(const Json& raw);

// The image reference for a screenshot (base64 PNG), with its console line.
std::string _upload_screenshot(const std::string& b64);

}  // namespace zephra::agents
