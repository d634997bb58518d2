#pragma once

// calculate: evaluates one arithmetic expression (see calc_eval.h).

#include "app/tools/base.h"

namespace zephra::tools {

class CalculatorTool final : public ToolBase {
public:
    std::string name() const override { return "calculate"; }
    std::string description() const override;
    Json input_schema() const override;
    ToolResult execute(const Json& input_data, SharedToolState* shared_state = nullptr) override;
};

}  // namespace zephra::tools
