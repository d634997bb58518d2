#include "app/tools/search/name_hunt.h"

#include "app/tools/files/file_common.h"
#include "app/utils/text.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>

namespace zephra::tools {

namespace {

constexpr std::array<std::string_view, 13> kDirsToIgnore = {
    "node_modules", "__pycache__", "env", "venv", ".git", "dist", "build",
    "out",          "vendor",      "tmp", "temp", ".svn", ".hg",
};

struct Listing {
    std::vector<std::string> files;    // regular files, links to files included
    std::vector<std::string> folders;  // real folders (links to folders are not entered)
};

// One folder's entries by kind, each sorted by name; nullopt when it cannot
// be read.
std::optional<Listing> list_folder(const std::string& path) {
    DIR* d = ::opendir(path.c_str());
    if (!d) return std::nullopt;
    Listing out;
    while (dirent* e = ::readdir(d)) {
        const char* name = e->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        unsigned char type = e->d_type;
        if (type == DT_UNKNOWN) {
            struct stat st {};
            if (::fstatat(::dirfd(d), name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : 0;
        }
        if (type == DT_REG) {
            out.files.emplace_back(name);
        } else if (type == DT_DIR) {
            out.folders.emplace_back(name);
        } else if (type == DT_LNK) {
            struct stat st {};  // a link counts as what it points to, but is never entered
            if (::fstatat(::dirfd(d), name, &st, 0) == 0 && S_ISREG(st.st_mode)) out.files.emplace_back(name);
        }
    }
    ::closedir(d);
    std::sort(out.files.begin(), out.files.end());
    std::sort(out.folders.begin(), out.folders.end());
    return out;
}

}  // namespace

bool is_ignored_component(std::string_view component) {
    if (!component.empty() && component.front() == '.') return true;
    return std::find(kDirsToIgnore.begin(), kDirsToIgnore.end(), component) != kDirsToIgnore.end();
}

bool is_ignored_path(std::string_view rel_path) {
    std::size_t start = 0;
    while (start <= rel_path.size()) {
        std::size_t end = rel_path.find('/', start);
        if (end == std::string_view::npos) end = rel_path.size();
        if (is_ignored_component(rel_path.substr(start, end - start))) return true;
        start = end + 1;
    }
    return false;
}

std::vector<std::string> collect_searchable_files(const std::string& dir) {
    std::vector<std::string> found;
    // Folders still to visit, as paths relative to `dir` ("" is dir itself);
    // the last one is visited next.
    std::vector<std::string> pending{""};
    const std::string base = dir.size() > 1 && dir.back() == '/' ? dir.substr(0, dir.size() - 1) : dir;
    while (!pending.empty()) {
        const std::string rel = std::move(pending.back());
        pending.pop_back();
        const auto listing = list_folder(rel.empty() ? base : base + "/" + rel);
        if (!listing) continue;
        const std::string prefix = rel.empty() ? "" : rel + "/";
        for (const auto& name : listing->files) {
            if (is_ignored_component(name)) continue;
            found.push_back(prefix + name);
            if (found.size() >= NameHuntTool::MAX_FILES) return found;
        }
        for (auto it = listing->folders.rbegin(); it != listing->folders.rend(); ++it)
            if (!is_ignored_component(*it)) pending.push_back(prefix + *it);
    }
    return found;
}

std::pair<std::vector<std::string>, std::vector<std::string>> name_hunt(const std::string& dir,
                                                                        const std::string& search_string) {
    std::pair<std::vector<std::string>, std::vector<std::string>> out;
    const std::string needle = unicode_lower(search_string);
    for (const auto& rel : collect_searchable_files(dir)) {
        const std::string lowered = unicode_lower(utils::to_valid_utf8(rel));
        const std::size_t slash = lowered.rfind('/');
        const std::string_view file_name =
            slash == std::string::npos ? std::string_view(lowered) : std::string_view(lowered).substr(slash + 1);
        if (file_name.find(needle) != std::string_view::npos)
            out.first.push_back(rel);
        else if (lowered.find(needle) != std::string::npos)
            out.second.push_back(rel);
        else
            continue;
        if (out.first.size() + out.second.size() >= NameHuntTool::MAX_RESULTS) break;
    }
    return out;
}

std::string NameHuntTool::description() const {
    return "Search for files in the file_path whose names or paths contain the given string.\n"
           "\t\tSearch for files by name or path in the project root directory\n"
           "\t\tReturns matching files with name matches first, then path matches\n"
           "\n"
           "# Examples\n"
           "## Example 1: Search for files containing 'utils' in name or path\n"
           "### text output\n"
           "<thinking>\n"
           "\"I need to find files whose name or path contains 'utils'. I'll call name_hunt with "
           "searchString='utils'.\"\n"
           "</thinking>\n"
           "\n"
           "### name_hunt tool arguments:\n"
           "<searchString>utils</searchString>";
}

Json NameHuntTool::input_schema() const {
    return Json{
        {"type", "object"},
        {"properties",
         {{"searchString",
           {{"type", "string"}, {"description", "The string to search for in file names and paths"}}},
          {"file_path",
           {{"type", "string"},
            {"description", "The absolute path of the directory where file names will be searched."}}}}},
        {"required", Json::array({"searchString"})},
    };
}

ToolResult NameHuntTool::execute(const Json& input_data, SharedToolState* shared_state) {
    const std::string search = text_arg(input_data, "searchString");
    if (search.empty()) return failed_call(shared_state, "Error: searchString is required");
    const std::string file_path = text_arg(input_data, "file_path");
    const std::string dir = file_path.empty() ? std::filesystem::current_path().string() : file_path;
    if (!is_directory(dir)) return failed_call(shared_state, "Error: directory does not exist: " + dir);

    try {
        const auto [by_name, by_path] = name_hunt(dir, search);
        if (by_name.empty() && by_path.empty()) return "No files found matching '" + search + "'";
        std::string out = "Found " + std::to_string(by_name.size()) + " name match(es) and " +
                          std::to_string(by_path.size()) + " path match(es)\n";
        bool first = true;
        for (const auto* list : {&by_name, &by_path}) {
            for (const auto& rel : *list) {
                if (!first) out += "\n";
                first = false;
                out += utils::to_valid_utf8(rel);
            }
        }
        return out;
    } catch (const std::exception& e) {
        return failed_call(shared_state, std::string("Error searching file names: ") + e.what());
    }
}

}  // namespace zephra::tools

ZEPHRA_TOOL_MODULE(name_hunt, zephra::tools::NameHuntTool)
