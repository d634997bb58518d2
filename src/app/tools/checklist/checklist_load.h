#pragma once

// checklist_load: hands the conversation's checklist file back to the model
// as JSON text ("[]" when there is none yet).

#include "app/tools/base.h"

namespace zephra::tools {

class ChecklistLoadTool final : public ToolBase {
public:
    std::string name() const override { return "checklist_load"; }
    std::string description() const override;
    Json input_schema() const override;
    ToolResult execute(const Json& input_data, SharedToolState* shared_state = nullptr) override;
};

}  // namespace zephra::tools
