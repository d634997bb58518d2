#include "app/agents/job_runner.h"

#include "app/agents/model_ids.h"
#include "app/tools/memory/recall_index.h"

namespace zephra::agents {

JobRunner::JobRunner(std::shared_ptr<Provider> provider, std::optional<std::string> model)
    : AgentBase(std::move(provider), std::move(model)) {
    default_model = std::string(DEFAULT_MODEL_ID);
    // Task-mode calls carry no thinking settings.
    enable_thinking = false;
}

std::string JobRunner::system_prompt() { return build_task_system_prompt(tools::build_memory_index_text()); }

std::vector<Json> JobRunner::get_tools() { return registered_tool_schemas(TASK_TOOLS); }

}  // namespace zephra::agents
