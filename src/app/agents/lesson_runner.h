#pragma once

// The teach-mode agent: the user teaches (explanations, corrections,
// preferences, screen recordings) and the agent learns, asks when something
// is unclear and writes what is reusable into the memory store. It settles
// the system prompt and the tool list (TEACH_TOOLS, agent_prompts.h); thinking
// stays on as in AgentBase.

#include "app/agents/agent_base.h"
#include "app/agents/agent_prompts.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zephra::agents {

class LessonRunner final : public AgentBase {
public:
    explicit LessonRunner(std::shared_ptr<Provider> provider = nullptr,
                          std::optional<std::string> model = std::nullopt);

    // Built anew at every read: the fixed teach prompt and, when the back end
    // lists any memory, the index section (one back-end request); read once
    // per conversation per run through the conversation's cache.
    std::string system_prompt() override;

    // The schema of every TEACH_TOOLS name the registry knows, in list order.
    std::vector<Json> get_tools() override;
};

}  // namespace zephra::agents
