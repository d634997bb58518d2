#pragma once

#include "app/tools/base.h"

#include <string>
#include <vector>

namespace zephra::tools {

// Lists a directory's top level, or walks it breadth-first (skipping hidden
// and dependency folders) with an entry limit and a time limit.
class DirListingTool final : public ToolBase {
public:
    static constexpr std::size_t DEFAULT_LIMIT = 500;
    static constexpr double GLOBBING_TIMEOUT = 10.0;
    static const std::vector<std::string>& dirs_to_ignore();

    std::string name() const override { return "dir_listing"; }
    std::string description() const override;
    Json input_schema() const override;
    ToolResult execute(const Json& input_data, SharedToolState* shared_state = nullptr) override;

    struct Listing {
        std::vector<std::string> entries;
        bool hit_limit = false;
        bool timed_out = false;
    };
    static Listing list_top_level(const std::string& dir, std::size_t limit);
    static Listing list_recursive(const std::string& dir, std::size_t limit, double timeout_seconds);
    static std::string format_files_list(std::vector<std::string>& files, bool hit_limit, bool timed_out);
};

}  // namespace zephra::tools
