#include "app/tools/files/doc_open.h"

#include "app/tools/files/file_common.h"
#include "app/utils/text.h"

#include <algorithm>
#include <cerrno>
#include <deque>
#include <fcntl.h>
#include <functional>
#include <limits>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace zephra::tools {

namespace {

constexpr std::int64_t kPageSize = 200;
constexpr std::int64_t kWindowOffset = kPageSize / 2;
constexpr std::size_t kMaxLineChars = 2000;
constexpr std::int64_t kAbstractWhole = 30;
constexpr std::int64_t kAbstractHead = 20;
constexpr std::int64_t kAbstractTail = 10;
// Bytes kept of one line: enough for more than kMaxLineChars code points
// whatever their width, so a cut line is still known to be longer.
constexpr std::size_t kKeptLineBytes = kMaxLineChars * 4 + 16;

class ReadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One pass over the file that keeps only the lines a view shows: lines
// whose index `keep` accepts, and the last `tail` lines. Line ends are CR LF,
// lone CR or LF; each kept line is at most kKeptLineBytes bytes long.
struct Scan {
    std::int64_t total = 0;
    std::vector<std::pair<std::int64_t, std::string>> kept;
    std::deque<std::string> tail;
};

// `stop` is asked after every chunk: a call its caller gave up on (stopped,
// past its deadline) ends instead of reading on through a huge file.
Scan scan_file(const std::string& path, const std::function<bool(std::int64_t)>& keep, std::size_t tail,
               const StopCheck& stop) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) throw ReadError(os_error_text(errno, path));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        int err = errno;
        ::close(fd);
        throw ReadError(os_error_text(err, path));
    }
    if (S_ISDIR(st.st_mode)) {
        ::close(fd);
        throw ReadError(os_error_text(EISDIR, path));
    }
    if (!S_ISREG(st.st_mode)) {
        // FIFOs and devices could block or never end.
        ::close(fd);
        throw ReadError("not a regular file: '" + path + "'");
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);

    Scan scan;
    std::string line;
    bool in_line = false;  // bytes of an unfinished line have been seen
    bool pending_cr = false;
    auto finish_line = [&] {
        const std::int64_t index = scan.total++;
        if (keep(index)) scan.kept.emplace_back(index, line);
        if (tail > 0) {
            scan.tail.push_back(line);
            if (scan.tail.size() > tail) scan.tail.pop_front();
        }
        line.clear();
        in_line = false;
    };
    auto add_byte = [&](char c) {
        in_line = true;
        if (line.size() < kKeptLineBytes) line.push_back(c);
    };

    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            throw ReadError(os_error_text(err, path));
        }
        if (n == 0) break;
        if (stop && stop()) {
            ::close(fd);
            throw ReadError("stopped while reading '" + path + "'");
        }
        for (ssize_t i = 0; i < n; ++i) {
            const char c = buf[i];
            if (pending_cr) {
                pending_cr = false;
                if (c == '\n') continue;  // the LF of a CR LF pair
            }
            if (c == '\r') {
                finish_line();
                pending_cr = true;
            } else if (c == '\n') {
                finish_line();
            } else {
                add_byte(c);
            }
        }
    }
    ::close(fd);
    if (in_line) finish_line();
    return scan;
}

std::optional<std::int64_t> int_arg(const Json& input, const char* key) {
    auto it = input.find(key);
    if (it == input.end() || it->is_null()) return std::nullopt;
    if (it->is_boolean()) return it->get<bool>() ? 1 : 0;
    if (it->is_number_integer()) return it->get<std::int64_t>();
    if (it->is_number_unsigned()) {
        auto v = it->get<std::uint64_t>();
        return static_cast<std::int64_t>(std::min<std::uint64_t>(v, std::numeric_limits<std::int64_t>::max()));
    }
    throw std::invalid_argument(std::string(key) + " must be an integer, got " + it->dump());
}

std::vector<std::string> values(const std::vector<std::pair<std::int64_t, std::string>>& kept) {
    std::vector<std::string> out;
    out.reserve(kept.size());
    for (const auto& [index, text] : kept) out.push_back(text);
    return out;
}

}  // namespace

std::string DocOpenTool::description() const {
    return "Reads a file from the local filesystem. The file_path parameter must be an absolute path, not a relative "
           "path. By default, it reads up to 200 lines starting from the beginning of the file. You can optionally "
           "specify a line offset and limit (especially handy for long files), but it's recommended to read the "
           "whole file by not providing these parameters. Any lines longer than 2000 characters will be truncated.\n"
           "\n"
           "# Examples\n"
           "## Example 1: Read a file (abstraction)\n"
           "### text output\n"
           "<thinking>\n"
           "\"I need to read a file. I'll set readAbstraction=true so I get an abstraction view that fits within the "
           "output limits.\"\n"
           "</thinking>\n"
           "\n"
           "### doc_open tool arguments:\n"
           "<file_path>/absolute/path/to/file.txt</file_path>\n"
           "<readAbstraction>true</readAbstraction>\n"
           "\n"
           "## Example 2: Reads the content around a given line in the file\n"
           "### text output\n"
           "<thinking>\n"
           "\"I need to inspect the code around a specific line. I'll provide lineNumber, and the tool will return "
           "the page containing that line.\"\n"
           "</thinking>\n"
           "\n"
           "### doc_open tool arguments:\n"
           "<file_path>/absolute/path/to/file.txt</file_path>\n"
           "<lineNumber>150</lineNumber>";
}

Json DocOpenTool::input_schema() const {
    return Json{
        {"type", "object"},
        {"properties",
         {
             {"file_path", {{"type", "string"}, {"description", "The absolute path of the file to read."}}},
             {"readAbstraction", {{"type", "boolean"}, {"description", "Read abstraction of the file"}}},
             {"pageNumber", {{"type", "integer"}, {"description", "The page number to read from a file"}}},
             {"lineNumber",
              {{"type", "integer"},
               {"description",
                "The line number to locate in the file; if set, the page containing this line will be returned."}}},
         }},
        {"required", Json::array({"file_path"})},
    };
}

std::string DocOpenTool::format_lines(const std::vector<std::string>& lines, std::int64_t start_num) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::string line = utils::to_valid_utf8(lines[i]);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        if (utils::count_code_points(line) > kMaxLineChars)
            line = utils::cut_code_points(line, kMaxLineChars) + "... (truncated)";
        if (i > 0) out += '\n';
        out += std::to_string(start_num + static_cast<std::int64_t>(i));
        out += '\t';
        out += line;
    }
    return out;
}

ToolResult DocOpenTool::execute(const Json& input_data, SharedToolState* state) {
    const StopCheck stop = state ? state->should_stop : StopCheck{};
    auto fp = input_data.find("file_path");
    if (fp == input_data.end() || !is_truthy(*fp)) return failed_call(state, "Error: file_path is required");
    const std::string path = text_arg(input_data, "file_path");
    if (!is_absolute_path(path)) return failed_call(state, "Error: file_path must be absolute, got: " + path);
    if (!path_exists(path)) return failed_call(state, "Error: file does not exist: " + path);

    auto abstraction_it = input_data.find("readAbstraction");
    const bool abstraction = abstraction_it != input_data.end() && is_truthy(*abstraction_it);
    const std::optional<std::int64_t> line_number = abstraction ? std::nullopt : int_arg(input_data, "lineNumber");
    const std::optional<std::int64_t> page_number =
        abstraction || line_number ? std::nullopt : int_arg(input_data, "pageNumber");

    try {
        if (abstraction) {
            Scan scan = scan_file(path, [](std::int64_t i) { return i < kAbstractWhole; }, kAbstractTail, stop);
            if (scan.total <= kAbstractWhole) return format_lines(values(scan.kept), 1);
            std::vector<std::string> view;
            for (std::int64_t i = 0; i < kAbstractHead; ++i) view.push_back(scan.kept[i].second);
            view.push_back("... (" + std::to_string(scan.total - kAbstractWhole) + " lines omitted) ...");
            for (auto& line : scan.tail) view.push_back(line);
            return format_lines(view, 1);
        }
        if (line_number) {
            // Compared before subtracting: a line number near the smallest
            // integer must not wrap round.
            const std::int64_t start = *line_number <= kWindowOffset ? 0 : *line_number - kWindowOffset;
            const std::int64_t end = start > std::numeric_limits<std::int64_t>::max() - kPageSize
                                         ? std::numeric_limits<std::int64_t>::max()
                                         : start + kPageSize;
            Scan scan = scan_file(path, [&](std::int64_t i) { return i >= start && i < end; }, 0, stop);
            return format_lines(values(scan.kept), start + 1);
        }
        if (page_number) {
            const std::int64_t page = *page_number;
            const bool sane = page >= 1 && page <= std::numeric_limits<std::int64_t>::max() / kPageSize;
            const std::int64_t start = sane ? (page - 1) * kPageSize : 0;
            Scan scan = scan_file(path, [&](std::int64_t i) { return sane && i >= start && i < start + kPageSize; }, 0, stop);
            // Pages below 1 are refused like pages past the end.
            if (!sane || start >= scan.total) {
                const std::int64_t pages = scan.total == 0 ? 0 : (scan.total - 1) / kPageSize + 1;
                return failed_call(state, "Error: page " + std::to_string(page) + " out of range (total " + std::to_string(scan.total) +
                       " lines, " + std::to_string(pages) + " pages)");
            }
            return format_lines(values(scan.kept), start + 1);
        }
        Scan scan = scan_file(path, [](std::int64_t i) { return i < kPageSize; }, 0, stop);
        std::string out = format_lines(values(scan.kept), 1);
        if (scan.total > kPageSize)
            out += "\n... (" + std::to_string(scan.total - kPageSize) + " more lines, use pageNumber to read more)";
        return out;
    } catch (const ReadError& e) {
        return failed_call(state, std::string("Error reading file: ") + e.what());
    }
}

}  // namespace zephra::tools

ZEPHRA_TOOL_MODULE(doc_open, zephra::tools::DocOpenTool)
