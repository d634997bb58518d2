#pragma once

// shell_run: runs one command line through the system shell and answers with
// what it printed. A multi-line inline interpreter script (python -c "...")
// is moved into a script file under the data root first, and a command that
// only opens one web address is answered by opening it in the default
// browser instead of being run.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>

#include "app/tools/base.h"

namespace zephra::tools {

// Longest time a started command may run.
inline constexpr std::chrono::seconds SHELL_COMMAND_LIMIT{120};
// Bytes of standard output, and of standard error, kept per command; the
// rest is read and dropped, and the answer says so.
inline constexpr std::size_t SHELL_OUTPUT_CAP_BYTES = 1024 * 1024;

class ShellRunTool final : public ToolBase {
public:
    std::string name() const override { return "shell_run"; }
    std::string description() const override;
    std::optional<double> timeout() const override { return 120.0; }
    Json input_schema() const override;
    ToolResult execute(const Json& input_data, SharedToolState* shared_state = nullptr) override;
};

// The command to run for `command`: the same text, or, for an inline
// interpreter command whose quoted script spans several lines, the command
// rewritten to run a new script file holding that script. Throws when the
// script file cannot be written.
std::string _maybe_rewrite_python_inline(const std::string& command);

// ROOT/scripts/<local date as YYYY_MM_DD>/temp.
std::filesystem::path inline_script_dir();

namespace shell_run_detail {
// Tests only: another command limit (nullopt restores SHELL_COMMAND_LIMIT).
void set_command_limit_for_tests(std::optional<std::chrono::milliseconds> limit);
}  // namespace shell_run_detail

}  // namespace zephra::tools
