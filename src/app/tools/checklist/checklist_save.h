#pragma once

// checklist_save: replaces the conversation's checklist file with the list
// the model sends ("status: content" per line), sorted by status.
//
// The checklist file is a JSON array of {"status", "content"} objects,
// indented by two spaces, UTF-8 with non-ASCII kept, no final line break;
// its location is todos::todos_path(conv id).

#include <string>
#include <vector>

#include "app/tools/base.h"

namespace zephra::tools {

struct ChecklistItem {
    std::string status;   // "completed", "in_progress", "pending" or "cancelled"
    std::string content;  // trimmed, one line
};

// The items of a checklist text: one per line holding an ASCII colon, status
// lower-cased (an unknown status becomes "pending"), sorted by status rank
// (completed, in_progress, pending, cancelled) keeping the given order within
// a status.
std::vector<ChecklistItem> parse_checklist(const std::string& todos);

// The bytes of the checklist file for `items`.
std::string checklist_file_text(const std::vector<ChecklistItem>& items);

class ChecklistSaveTool final : public ToolBase {
public:
    std::string name() const override { return "checklist_save"; }
    std::string description() const override;
    Json input_schema() const override;
    ToolResult execute(const Json& input_data, SharedToolState* shared_state = nullptr) override;
};

}  // namespace zephra::tools
