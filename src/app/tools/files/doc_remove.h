#pragma once

#include "app/tools/base.h"

namespace zephra::tools {

// Deletes one file (or a symbolic link itself), named by its absolute path.
// Never removes a directory.
class DocRemoveTool final : public ToolBase {
public:
    std::string name() const override { return "doc_remove"; }
    std::string description() const override;
    Json input_schema() const override;
    ToolResult execute(const Json& input_data, SharedToolState* shared_state = nullptr) override;
};

}  // namespace zephra::tools
