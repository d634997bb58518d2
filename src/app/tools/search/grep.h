#pragma once

#include "app/tools/base.h"

#include <string>
#include <vector>

namespace zephra::tools {

// Lists the files under a directory whose contents match a regular
// expression (ignoring case), newest first, through ripgrep.
class GrepTool final : public ToolBase {
public:
    static constexpr std::size_t MAX_RESULTS = 100;

    std::string name() const override { return "grep"; }
    std::string description() const override;
    Json input_schema() const override;
    ToolResult execute(const Json& input_data, SharedToolState* shared_state = nullptr) override;

    // The names newest first by modification time (missing files last),
    // equal times in their given order. Names are file-system paths as bytes.
    static std::vector<std::string> sort_by_mtime(const std::vector<std::string>& filenames);
    // "No files found", or the count line and the first MAX_RESULTS names.
    static std::string format_result(const std::vector<std::string>& filenames);
};

}  // namespace zephra::tools
