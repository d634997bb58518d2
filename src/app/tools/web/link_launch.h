#pragma once

// link_launch: opens an http(s) address in the user's default web browser.

#include "app/tools/base.h"

namespace zephra::tools {

class LinkLaunchTool final : public ToolBase {
public:
    std::string name() const override { return "link_launch"; }
    std::string description() const override;
    Json input_schema() const override;
    ToolResult execute(const Json& input_data, SharedToolState* shared_state = nullptr) override;
};

}  // namespace zephra::tools
