#pragma once

// The program's model vocabulary and the agent turn loop's build-time limits
// and switches, plus the routing decisions built on them: which task model is
// configured and which back end does grounding and judging.
//
// Model ids are plain texts compared after trimming surrounding white space.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <zephra/build_config.h>

#include "app/data/task_models.h"

namespace zephra::agents {

// Model id the grounding back end sends when it routes to an OpenAI model.
inline constexpr std::string_view OPENAI_DEFAULT_MODEL = "gpt-5.5";
// The task-model choices the settings store (data/task_models.h).
using task_models::ANTHROPIC_DEFAULT_MODEL;
using task_models::JOB_RUNNER_MODEL_CHOICES;
using task_models::PRO_MODEL_ID;
// Task-model ids that make the chat worker run the GUI-agent adapter.
inline constexpr std::string_view UITARS_A100_MODEL = "ui-tars-A100";
inline constexpr std::string_view UITARS_4090_MODEL = "ui-tars-4090";
inline constexpr std::array<std::string_view, 2> UITARS_GUI_AGENT_MODELS = {UITARS_A100_MODEL,
                                                                           UITARS_4090_MODEL};
// "Let the back end choose": the agents' default model.
inline constexpr std::string_view DEFAULT_MODEL_ID = "";
// Default task-mode and teach-mode model ids.
inline constexpr std::string_view JOB_RUNNER_MODEL = "pro";
inline constexpr std::string_view LESSON_RUNNER_MODEL = "pro";

// Step limit of one agent turn.
inline constexpr int MAX_COMPUTER_STEPS = 500;
// Size of every screenshot sent to a model (also the screen size told to the
// model); none means no downscaling.
inline constexpr std::optional<int> DOWNSCALE_WIDTH = 1280;
inline constexpr std::optional<int> DOWNSCALE_HEIGHT = 720;
// Monitor index that desktop control uses under Windows; none (or an index
// out of range) means the primary screen.
inline constexpr std::optional<int> TARGET_MONITOR = std::nullopt;
// Default of the GUI-agent adapter's inline-screenshot switch (its own
// environment variable UITARS_INLINE_IMAGES overrides it).
inline constexpr bool UITARS_INLINE_IMAGES = true;
// Answer of inline_images_enabled() when OVIK_INLINE_IMAGES is unset.
inline constexpr bool INLINE_IMAGES_NO_UPLOAD = true;

// Build switches (cmake/BuildConfig.cmake).
inline constexpr bool ENABLE_A11Y_TEXT = build::kEnableA11yText;
inline constexpr bool DEBUG_API_INPUT = build::kDebugApiInput;
inline constexpr bool ENABLE_AGENT_LOG = build::kEnableAgentLog;
inline constexpr bool ENABLE_FINISH_JUDGE = build::kEnableFinishJudge;

using ModelChoice = std::pair<std::string, std::string>;  // (id, label)

using task_models::job_runner_model_is_valid;
using task_models::normalize_job_runner_model;
using task_models::is_backend_default_model;
// Always false: no id selects only a provider.
bool is_provider_only_model(std::string_view model);
// A fresh copy of JOB_RUNNER_MODEL_CHOICES (the flag changes nothing).
std::vector<ModelChoice> job_runner_model_choices_for_ui(bool developer_mode);
// Images reach the model inline (WebP data URIs) unless OVIK_INLINE_IMAGES is
// set to something other than "1", "true", "yes" or "on" (any case, blanks
// trimmed). Read at every call.
bool inline_images_enabled();

// The task-model id from the settings file, read anew at every call: the one
// entry of model routing.
std::string get_configured_task_model();

// The back end for grounding (`grounding`) or judging (`judging`) calls of
// the desktop-operation tools: a lower-case token ("uitars", "claude",
// "openai") or a model id. Environment keys SCREEN_PROBE_GROUNDING_MODEL,
// SCREEN_PROBE_JUDGE_MODEL and SCREEN_PROBE_MODEL come first; otherwise the
// configured task model decides. `grounding` wins when both flags are set.
std::string configured_screen_probe_backend(bool grounding = false, bool judging = false);

}  // namespace zephra::agents
