#pragma once

// The task-model ids the settings accept: the stored "job_runner_model" is
// checked and normalised against this table before it is read or written.
// The agents reach the same names through agents/model_ids.h.
//
// Model ids are plain texts compared after trimming surrounding white space.

#include <array>
#include <string>
#include <string_view>
#include <utility>

namespace zephra::task_models {

// Legacy stored task-model id: still valid, normalised to "pro" and treated
// as a back-end default.
inline constexpr std::string_view ANTHROPIC_DEFAULT_MODEL = "claude-sonnet-4-6";
// The only task-model choice; the back end picks model and provider for it.
inline constexpr std::string_view PRO_MODEL_ID = "pro";
// (id, label) pairs offered in the settings dialog, in order.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 1> JOB_RUNNER_MODEL_CHOICES = {
    {{"pro", "Pro"}}};

// True when the trimmed id is "", "pro", "claude-sonnet-4-6" or the id of a
// JOB_RUNNER_MODEL_CHOICES entry.
bool job_runner_model_is_valid(std::string_view model);
// Trimmed id; "" and "claude-sonnet-4-6" become "pro"; any other id comes
// back trimmed and otherwise unchanged.
std::string normalize_job_runner_model(std::string_view model);

// True for "", "pro" and "claude-sonnet-4-6" (trimmed): the gateway request
// then names neither model nor provider.
bool is_backend_default_model(std::string_view model);

}  // namespace zephra::task_models
