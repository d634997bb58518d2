#include "app/tools/files/dir_listing.h"

#include "app/tools/files/file_common.h"
#include "app/utils/join.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <exception>

namespace zephra::tools {

namespace {

bool should_ignore(const std::string& name) {
    if (!name.empty() && name[0] == '.') return true;
    const auto& ignored = DirListingTool::dirs_to_ignore();
    return std::find(ignored.begin(), ignored.end(), name) != ignored.end();
}

std::string join_path(const std::string& dir, const std::string& name) {
    if (!dir.empty() && dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

}  // namespace

const std::vector<std::string>& DirListingTool::dirs_to_ignore() {
    static const std::vector<std::string> names = {
        "node_modules", "__pycache__", "env", "venv", "dist", "out",  "bundle", "vendor",
        "tmp",          "temp",        "deps", "pkg", "Pods", ".git", ".svn",   ".hg",
    };
    return names;
}

std::string DirListingTool::description() const {
    return "Request to list files and directories within the specified directory. If recursive is true, it will list "
           "all files and directories recursively. If recursive is false or not provided, it will only list the "
           "top-level contents. Do not use this tool to confirm the existence of files you may have created, as the "
           "user will let you know if the files were created successfully or not.\n"
           "        You can use dir_listing tool to list files and directories within the specified directory. This "
           "tool is useful for understanding the contents of a directory, verifying the presence of files, or "
           "identifying the structure of a project.\n"
           "\n"
           "# Examples\n"
           "## Example 1: List files\n"
           "### text output\n"
           "<thinking>\n"
           "\"I need to list the contents of a directory. I'll call dir_listing with absoluteDirPath, and optionally "
           "set recursiveRaw if I want recursive listing.\"\n"
           "</thinking>\n"
           "\n"
           "### dir_listing tool arguments:\n"
           "<absoluteDirPath>/absolute/path/to/directory</absoluteDirPath>\n"
           "<recursiveRaw>true or false (optional)</recursiveRaw>";
}

Json DirListingTool::input_schema() const {
    return Json{
        {"type", "object"},
        {"properties",
         {
             {"absoluteDirPath",
              {{"type", "string"}, {"description", "The absolute path of the directory to list contents for."}}},
             {"recursiveRaw",
              {{"type", "boolean"},
               {"description",
                "Whether to list files recursively. Use true for recursive listing, false or omit for top-level "
                "only."}}},
         }},
        {"required", Json::array({"absoluteDirPath"})},
    };
}

DirListingTool::Listing DirListingTool::list_top_level(const std::string& dir, std::size_t limit) {
    Listing out;
    auto names = read_dir_names(dir);
    if (!names) return out;
    std::sort(names->begin(), names->end());
    for (const auto& name : *names) {
        if (out.entries.size() >= limit) {
            out.hit_limit = true;
            return out;
        }
        out.entries.push_back(is_directory(join_path(dir, name)) ? name + "/" : name);
    }
    out.hit_limit = out.entries.size() >= limit;
    return out;
}

DirListingTool::Listing DirListingTool::list_recursive(const std::string& root, std::size_t limit,
                                                       double timeout_seconds) {
    Listing out;
    // Full path and its path relative to the root ("" for the root itself).
    std::deque<std::pair<std::string, std::string>> queue;
    queue.emplace_back(root, "");
    const auto start = std::chrono::system_clock::now();
    while (!queue.empty() && out.entries.size() < limit) {
        const std::chrono::duration<double> elapsed = std::chrono::system_clock::now() - start;
        if (elapsed.count() > timeout_seconds) {
            out.timed_out = true;
            break;
        }
        auto [dir, rel_dir] = std::move(queue.front());
        queue.pop_front();
        auto names = read_dir_names(dir);
        if (!names) continue;
        std::sort(names->begin(), names->end());
        for (const auto& name : *names) {
            if (out.entries.size() >= limit) break;
            const std::string full = join_path(dir, name);
            const std::string rel = rel_dir.empty() ? name : rel_dir + "/" + name;
            if (is_directory(full)) {
                if (should_ignore(name)) continue;
                out.entries.push_back(rel + "/");
                queue.emplace_back(full, rel);
            } else {
                out.entries.push_back(rel);
            }
        }
    }
    out.hit_limit = out.entries.size() >= limit;
    return out;
}

std::string DirListingTool::format_files_list(std::vector<std::string>& files, bool hit_limit, bool timed_out) {
    std::vector<std::pair<std::pair<std::size_t, std::string>, std::string>> keyed;
    keyed.reserve(files.size());
    for (auto& f : files)
        keyed.push_back({{static_cast<std::size_t>(std::count(f.begin(), f.end(), '/')), unicode_lower(f)}, f});
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t i = 0; i < files.size(); ++i) files[i] = std::move(keyed[i].second);

    if (files.empty()) {
        if (timed_out)
            return "No files found because globbing timed out. Use dir_listing on specific subdirectories and try "
                   "again.";
        return "No files found.";
    }
    std::string out = utils::join(files, "\n");
    if (hit_limit)
        out += "\n\n(File list truncated. Use dir_listing on specific subdirectories if you need to explore further.)";
    else if (timed_out)
        out += "\n\n(Recursive globbing timed out. Only partial results are shown.)";
    return out;
}

ToolResult DirListingTool::execute(const Json& input_data, SharedToolState* shared_state) {
    const std::string path = text_arg(input_data, "absoluteDirPath");
    if (path.empty()) return failed_call(shared_state, "Error: absoluteDirPath is required");
    if (!is_directory(path)) return failed_call(shared_state, "Error: directory does not exist: " + path);
    auto rec = input_data.find("recursiveRaw");
    const bool recursive = rec != input_data.end() && is_truthy(*rec);
    try {
        Listing listing = recursive ? list_recursive(path, DEFAULT_LIMIT, GLOBBING_TIMEOUT)
                                    : list_top_level(path, DEFAULT_LIMIT);
        return format_files_list(listing.entries, listing.hit_limit, listing.timed_out);
    } catch (const std::exception& e) {
        return failed_call(shared_state, std::string("Error listing files: ") + e.what());
    }
}

}  // namespace zephra::tools

ZEPHRA_TOOL_MODULE(dir_listing, zephra::tools::DirListingTool)
