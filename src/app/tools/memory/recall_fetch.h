#pragma once

// recall_fetch: the full body of one long-term memory entry, addressed by
// platform and topic, read from the back end (backend::memory_read) and answered
// as a <memory ...> block. Values go in verbatim, unescaped.

#include <string>

#include "app/tools/base.h"

namespace zephra::backend {
struct MemoryEntry;
}

namespace zephra::tools {

class RecallFetchTool final : public ToolBase {
public:
    std::string name() const override { return "recall_fetch"; }
    std::string description() const override;
    Json input_schema() const override;
    ToolResult execute(const Json& input_data, SharedToolState* shared_state = nullptr) override;
};

// The answer for an entry read under the (trimmed) platform and topic that
// were asked for: the opening tag with the non-empty description and time
// stamps, a line feed, the body (or "(empty)"), "\n</memory>".
std::string format_memory_block(const std::string& platform, const std::string& topic,
                                const backend::MemoryEntry& entry);

}  // namespace zephra::tools
