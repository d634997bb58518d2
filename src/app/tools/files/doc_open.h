#pragma once

#include "app/tools/base.h"

#include <cstdint>
#include <string>
#include <vector>

namespace zephra::tools {

// The model's file reader: numbered lines of one text file (first page, a
// page, a window around a line, or an abstraction of its head and tail).
class DocOpenTool final : public ToolBase {
public:
    std::string name() const override { return "doc_open"; }
    std::string description() const override;
    Json input_schema() const override;
    ToolResult execute(const Json& input_data, SharedToolState* shared_state = nullptr) override;

    // Each line as "<number>\t<line>", trailing CR/LF removed and lines over
    // 2000 characters cut; joined by "\n".
    static std::string format_lines(const std::vector<std::string>& lines, std::int64_t start_num);
};

}  // namespace zephra::tools
