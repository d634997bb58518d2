#include "app/tools/files/doc_remove.h"

#include "app/tools/files/file_common.h"

#include <cerrno>
#include <unistd.h>

namespace zephra::tools {

std::string DocRemoveTool::description() const {
    return "Request to delete the file at the specified path. Use this when you need to remove an existing file "
           "that is no longer needed.\n"
           "\t\tYou can use the doc_remove tool to delete the file at the specified path. This tool is useful when "
           "you need to remove an existing file that is no longer needed.\n"
           "\t\tWhen you use the doc_remove tool, it will attempt to delete the file and return the result of the "
           "operation.\n"
           "\t\tIf the file does not exist or cannot be deleted due to permissions or other issues, the tool will "
           "return an error message.\n"
           "\n"
           "# Examples\n"
           "## Example 1: Delete a file\n"
           "### text output\n"
           "<thinking>\n"
           "\"I need to delete an unused file from the project. I'll call doc_remove with the absolute path of the "
           "file.\"\n"
           "</thinking>\n"
           "\n"
           "### doc_remove tool arguments:\n"
           "<path>/absolute/path/to/file/to/delete.txt</path>";
}

Json DocRemoveTool::input_schema() const {
    return Json{
        {"type", "object"},
        {"properties",
         {{"path", {{"type", "string"}, {"description", "The absolute path of the file to delete."}}}}},
        {"required", Json::array({"path"})},
    };
}

ToolResult DocRemoveTool::execute(const Json& input_data, SharedToolState* shared_state) {
    const std::string path = text_arg(input_data, "path");
    if (path.empty()) return failed_call(shared_state, "Error: path is required");
    if (!is_absolute_path(path)) return failed_call(shared_state, "Error: path must be absolute, got: " + path);
    if (!path_exists(path)) return failed_call(shared_state, "Error: file does not exist: " + path);
    // unlink removes a file or a symbolic link itself, never a directory.
    if (::unlink(path.c_str()) != 0) return failed_call(shared_state, "Error deleting file: " + os_error_text(errno, path));
    return "Successfully deleted: " + path;
}

}  // namespace zephra::tools

ZEPHRA_TOOL_MODULE(doc_remove, zephra::tools::DocRemoveTool)
