#include "app/data/task_models.h"

#include "app/utils/text.h"

#include <algorithm>

namespace zephra::task_models {

bool job_runner_model_is_valid(std::string_view model) {
    const std::string m = utils::trim(model);
    if (m.empty() || m == PRO_MODEL_ID || m == ANTHROPIC_DEFAULT_MODEL) return true;
    return std::any_of(JOB_RUNNER_MODEL_CHOICES.begin(), JOB_RUNNER_MODEL_CHOICES.end(),
                       [&](const auto& c) { return c.first == m; });
}

std::string normalize_job_runner_model(std::string_view model) {
    const std::string m = utils::trim(model);
    if (m.empty() || m == ANTHROPIC_DEFAULT_MODEL) return std::string(PRO_MODEL_ID);
    return m;
}

bool is_backend_default_model(std::string_view model) {
    const std::string m = utils::trim(model);
    return m.empty() || m == PRO_MODEL_ID || m == ANTHROPIC_DEFAULT_MODEL;
}

}  // namespace zephra::task_models
