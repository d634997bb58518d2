#pragma once

#include "app/tools/base.h"

#include <string>
#include <utility>
#include <vector>

namespace zephra::tools {

// Finds files whose name or relative path holds a text (ignoring case),
// below a directory; hidden files and dependency, build and scratch folders
// are left out.
class NameHuntTool final : public ToolBase {
public:
    static constexpr std::size_t MAX_RESULTS = 200;
    // Files collected before the search starts; later ones are never looked at.
    static constexpr std::size_t MAX_FILES = MAX_RESULTS * 10;

    std::string name() const override { return "name_hunt"; }
    std::string description() const override;
    Json input_schema() const override;
    ToolResult execute(const Json& input_data, SharedToolState* shared_state = nullptr) override;
};

// A component equal to one of these names drops a file (so does one that
// begins with ".").
bool is_ignored_component(std::string_view component);
// The file's relative path ("/" between components) is dropped by the rule.
bool is_ignored_path(std::string_view rel_path);

// Relative paths of the searchable files below `dir`, at most
// NameHuntTool::MAX_FILES, in walk order: the files of a folder (by name),
// then its subfolders (by name). Ignored and hidden folders are not entered
// (every file in them would be dropped anyway); symbolic links to folders
// are not followed; unreadable folders are skipped. Paths are raw bytes.
std::vector<std::string> collect_searchable_files(const std::string& dir);

// (name matches, path matches), at most NameHuntTool::MAX_RESULTS together.
std::pair<std::vector<std::string>, std::vector<std::string>> name_hunt(const std::string& dir,
                                                                        const std::string& search_string);

}  // namespace zephra::tools
