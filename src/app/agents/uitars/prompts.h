#pragma once

// The fixed system prompts written for the UI-TARS model family, and the
// version and language selector offered to the model client.

#include <string>
#include <string_view>

#include "app/agents/uitars/constants.h"

namespace zephra::agents::uitars {

extern const std::string SYSTEM_PROMPT_V1_0;
extern const std::string SYSTEM_PROMPT_V1_5;
extern const std::string SYSTEM_PROMPT_MINI_GUI;

// The 1.5 prompt for `version` equal to UITarsModelVersion::V1_5, the 1.0
// prompt for any other text; with `language` exactly "zh" the English
// thought-language line is swapped for the Chinese one.
std::string get_system_prompt(std::string_view version = UITarsModelVersion::V1_5, std::string_view language = "en");

}  // namespace zephra::agents::uitars
