#pragma once

#include "app/tools/base.h"

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

namespace zephra::tools {

// The model's file editor: replaces one unique piece of text, or creates (or
// fills an empty) file, keeping the file's dominant line ending, and answers a
// numbered snippet of the edited region. The file is replaced in one step.
class PatchDocTool final : public ToolBase {
public:
    static constexpr int N_LINES_SNIPPET = 4;

    std::string name() const override { return "patch_doc"; }
    std::string description() const override;
    Json input_schema() const override;
    ToolResult execute(const Json& input_data, SharedToolState* shared_state = nullptr) override;

    // "" when the edit may go ahead, else the error text to answer.
    static std::string validate(const std::string& file_path, const std::string& old_string,
                                const std::string& new_string);
    // The snippet around the edit and the number (from 1) of its first line.
    static std::pair<std::string, std::int64_t> get_snippet(const std::string& original, const std::string& old_str,
                                                            const std::string& new_str);
    // Each line as the number right-aligned in 6 characters, a tab and the line.
    static std::string add_line_numbers(const std::string& content, std::int64_t start = 1);
};

// Called after the file was read and just before the check that it did not
// change meanwhile (tests change it there).
void set_patch_doc_before_write_hook_for_tests(std::function<void()> hook);
// Replaces the flush to disk of a write into the file itself (tests make it
// fail; empty: fsync again).
void set_patch_doc_flush_for_tests(std::function<int(int fd)> flush);

}  // namespace zephra::tools
