#include "app/agents/lesson_runner.h"

#include "app/agents/model_ids.h"
#include "app/tools/memory/recall_index.h"

namespace zephra::agents {

LessonRunner::LessonRunner(std::shared_ptr<Provider> provider, std::optional<std::string> model)
    : AgentBase(std::move(provider), std::move(model)) {
    default_model = std::string(DEFAULT_MODEL_ID);
}

std::string LessonRunner::system_prompt() { return build_teach_system_prompt(tools::build_memory_index_text()); }

std::vector<Json> LessonRunner::get_tools() { return registered_tool_schemas(TEACH_TOOLS); }

}  // namespace zephra::agents
