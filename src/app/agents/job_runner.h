#pragma once

// The task-mode agent: the general assistant that carries out the user's task
// on the user's computer, desktop work included. It settles the system
// prompt, the tool list (TASK_TOOLS, agent_prompts.h) and thinking off; the
// turn loop, the history store and the provider are AgentBase's.

#include "app/agents/agent_base.h"
#include "app/agents/agent_prompts.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zephra::agents {

class JobRunner final : public AgentBase {
public:
    explicit JobRunner(std::shared_ptr<Provider> provider = nullptr,
                       std::optional<std::string> model = std::nullopt);

    // Built anew at every read: the task prompt with the platform texts and
    // the scripts folder, the system information and, when the back end lists
    // any memory, the memory index (one back-end request). The turn loop
    // reads it through the conversation's cache, so that happens once per
    // conversation per run.
    std::string system_prompt() override;

    // The schema of every TASK_TOOLS name the registry knows, in list order.
    std::vector<Json> get_tools() override;
};

}  // namespace zephra::agents
