#include "app/tools/search/grep.h"

#include "app/tools/files/file_common.h"
#include "app/tools/search/textscan.h"
#include "app/platform/subprocess.h"
#include "app/utils/text.h"

#include <algorithm>
#include <filesystem>
#include <sys/stat.h>

namespace zephra::tools {

namespace {

// ripgrep's name list as raw bytes: "\r\n" and lone "\r" count as "\n";
// every piece with something besides white space is one name, unchanged.
std::vector<std::string> split_names(const std::string& raw) {
    std::vector<std::string> names;
    std::string piece;
    auto finish = [&] {
        if (!utils::trim(piece).empty()) names.push_back(piece);
        piece.clear();
    };
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        if (c == '\r' || c == '\n') {
            finish();
            if (c == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
        } else {
            piece.push_back(c);
        }
    }
    finish();
    return names;
}

}  // namespace

std::string GrepTool::description() const {
    return "\n"
           "- Fast content search tool that works with any codebase size\n"
           "- Searches file contents using regular expressions\n"
           "- Supports full regex syntax (eg. \"log.*Error\", \"function\\\\s+\\\\w+\", etc.)\n"
           "- Returns matching file paths sorted by modification time\n"
           "- Use this tool when you need to find files containing specific patterns\n";
}

Json GrepTool::input_schema() const {
    return Json{
        {"type", "object"},
        {"properties",
         {{"pattern",
           {{"type", "string"}, {"description", "The regular expression pattern to search for in file contents"}}},
          {"path", {{"type", "string"}, {"description", "The absolute path of the directory to search in."}}}}},
        {"required", Json::array({"pattern"})},
    };
}

ToolResult GrepTool::execute(const Json& input_data, SharedToolState* shared_state) {
    const auto pattern_it = input_data.find("pattern");
    if (pattern_it == input_data.end() || !is_truthy(*pattern_it)) return failed_call(shared_state, "Error: pattern is required");
    const std::string path = text_arg(input_data, "path");

    const std::string dir = path.empty() ? std::filesystem::current_path().string() : absolute_normalised(path);
    if (!path_exists(dir)) return "Path does not exist: " + path;
    if (!is_directory(dir)) return "Path is not a directory: " + path;

    const auto rg = find_rg_binary();
    if (!rg || rg->empty()) return rg_not_installed_message();

    std::vector<std::string> names;
    std::string warning;
    try {
        if (!pattern_it->is_string()) throw std::invalid_argument("pattern must be a string, got " + pattern_it->dump());
        std::string raw;
        utils::SubprocessOptions options;
        // The directory is absolute and comes after "--": never an option.
        options.argv = {*rg, "-li", "-e", pattern_it->get<std::string>(), "--", dir};
        options.timeout = rg_time_limit();
        options.max_output_bytes = RG_STDERR_LIMIT;
        options.translate_newlines = true;
        options.on_stdout = [&raw](std::string_view chunk) { raw.append(chunk); };
        const auto result = utils::run_subprocess(options);
        if (result.timed_out) return RG_TIMEOUT_MESSAGE;
        if (result.term_signal != 0) return failed_call(shared_state, "Error running ripgrep: " + rg_signal_text(result.term_signal));
        if (result.exit_code == 0) names = split_names(raw);
        if (result.exit_code >= 2) {
            // Names printed before an error (an unreadable folder, say) are
            // still found files; without any the error is the answer.
            names = split_names(raw);
            if (names.empty()) {
                const std::string err = utils::trim(result.stderr_text);
                return failed_call(shared_state, "Error running ripgrep: " +
                       (err.empty() ? "ripgrep exit code " + std::to_string(result.exit_code) : err));
            }
            warning = rg_partial_warning(result.stderr_text, result.exit_code);
        }
    } catch (const std::exception& e) {
        return failed_call(shared_state, std::string("Error executing search: ") + e.what());
    }

    std::vector<std::string> shown = sort_by_mtime(names);
    for (auto& name : shown) name = utils::to_valid_utf8(name);
    std::string answer = format_result(shown);
    if (!warning.empty()) answer += "\n\n" + warning;
    return answer;
}

std::vector<std::string> GrepTool::sort_by_mtime(const std::vector<std::string>& filenames) {
    std::vector<std::pair<double, std::size_t>> keyed;
    keyed.reserve(filenames.size());
    for (std::size_t i = 0; i < filenames.size(); ++i) {
        struct stat st {};
        double key = 0;
        if (::stat(filenames[i].c_str(), &st) == 0)
            key = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
        keyed.emplace_back(key, i);
    }
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<std::string> out;
    out.reserve(filenames.size());
    for (const auto& [key, i] : keyed) out.push_back(filenames[i]);
    return out;
}

std::string GrepTool::format_result(const std::vector<std::string>& filenames) {
    if (filenames.empty()) return "No files found";
    const std::size_t n = filenames.size();
    std::string out = "Found " + std::to_string(n) + " file" + (n == 1 ? "" : "s") + "\n";
    for (std::size_t i = 0; i < n && i < MAX_RESULTS; ++i) {
        if (i) out += "\n";
        out += filenames[i];
    }
    if (n > MAX_RESULTS) out += "\n(Results are truncated. Consider using a more specific path or pattern.)";
    return out;
}

}  // namespace zephra::tools

ZEPHRA_TOOL_MODULE(grep, zephra::tools::GrepTool)
