#pragma once

// recall_write: creates or revises one long-term memory entry on the back end
// (backend::memory_update). The tool checks its arguments and forwards them; the
// edit itself, and any refusal, is the back end's, and its message reaches
// the model unchanged.

#include <string>

#include "app/tools/base.h"

namespace zephra::tools {

class RecallWriteTool final : public ToolBase {
public:
    std::string name() const override { return "recall_write"; }
    std::string description() const override;
    Json input_schema() const override;
    ToolResult execute(const Json& input_data, SharedToolState* shared_state = nullptr) override;
};

}  // namespace zephra::tools
