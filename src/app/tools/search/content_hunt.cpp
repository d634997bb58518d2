#include "app/tools/search/content_hunt.h"
#include "app/utils/json_parse.h"

#include "app/tools/files/file_common.h"
#include "app/tools/search/textscan.h"
#include "app/platform/subprocess.h"
#include "app/utils/text.h"

#include <QByteArray>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <exception>
#include <filesystem>

namespace zephra::tools {

namespace {

constexpr const char kBar[] = "\u2502";  // box drawings light vertical

// "." and ".." segments and repeated separators removed without looking at
// the disk; a relative path stays relative ("" becomes ".").
std::string normalise_lexically(const std::string& path) {
    if (path.empty()) return ".";
    std::size_t slashes = 0;
    while (slashes < path.size() && path[slashes] == '/') ++slashes;
    const std::string prefix = slashes == 0 ? "" : slashes == 2 ? "//" : "/";
    std::vector<std::string> parts;
    std::size_t start = slashes;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        std::string part = path.substr(start, end - start);
        start = end + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (!parts.empty() && parts.back() != "..") {
                parts.pop_back();
                continue;
            }
            if (!prefix.empty()) continue;  // nothing above the root
        }
        parts.push_back(std::move(part));
    }
    std::string out = prefix;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += "/";
        out += parts[i];
    }
    return out.empty() ? "." : out;
}

const nlohmann::json& member(const nlohmann::json& obj, const char* key) {
    if (!obj.is_object()) throw RgOutputError(std::string("ripgrep output: no object holding \"") + key + "\"");
    auto it = obj.find(key);
    if (it == obj.end()) throw RgOutputError(std::string("ripgrep output: missing \"") + key + "\"");
    return *it;
}

// ripgrep's {"text": ...} or, for bytes that are not UTF-8, {"bytes": base64}.
std::string text_of(const nlohmann::json& value, const char* what) {
    if (value.is_object()) {
        if (auto it = value.find("text"); it != value.end() && it->is_string()) return it->get<std::string>();
        if (auto it = value.find("bytes"); it != value.end() && it->is_string()) {
            const std::string& b64 = it->get_ref<const std::string&>();
            const QByteArray raw = QByteArray::fromBase64(QByteArray(b64.data(), static_cast<qsizetype>(b64.size())));
            return utils::to_valid_utf8(std::string_view(raw.constData(), static_cast<std::size_t>(raw.size())));
        }
    }
    throw RgOutputError(std::string("ripgrep output: unreadable \"") + what + "\"");
}

std::int64_t line_number_of(const nlohmann::json& data) {
    const auto& n = member(data, "line_number");
    if (!n.is_number_integer()) throw RgOutputError("ripgrep output: unreadable \"line_number\"");
    return n.get<std::int64_t>();
}

// "│" + the text without trailing white space, cut to 97 characters and
// "..." when longer than the line limit.
std::string shown_line(std::string_view text) {
    std::string t = utils::trim_right(text);
    if (utils::count_code_points(t) > ContentHuntTool::SINGLE_LINE_LIMIT)
        t = utils::cut_code_points(t, ContentHuntTool::SINGLE_LINE_LIMIT - 3) + "...";
    return kBar + t;
}

// A long match line is shown around its match: from `column` - 50 on.
// The column is ripgrep's byte offset, used as a character position.
std::string prepared_match(const std::string& match, std::int64_t column) {
    constexpr std::size_t limit = ContentHuntTool::SINGLE_LINE_LIMIT;
    if (utils::count_code_points(match) <= limit) return match;
    std::string m = match;
    const std::int64_t half = static_cast<std::int64_t>(limit / 2);
    if (column > half)
        m = "..." + m.substr(utils::code_point_offset(m, static_cast<std::size_t>(column - half)));
    if (utils::count_code_points(m) > limit) m = utils::cut_code_points(m, limit - 3) + "...";
    return m;
}

}  // namespace

// ---------------------------------------------------------------------------
// Parsing

RgJsonParser::RgJsonParser(std::function<void(SearchResult&&)> on_record) : on_record_(std::move(on_record)) {}

void RgJsonParser::feed(std::string_view bytes) {
    while (!bytes.empty()) {
        const std::size_t nl = bytes.find('\n');
        if (nl == std::string_view::npos) {
            partial_.append(bytes);
            return;
        }
        if (partial_.empty()) {
            handle_line(bytes.substr(0, nl));
        } else {
            partial_.append(bytes.substr(0, nl));
            std::string line = std::move(partial_);
            partial_.clear();
            handle_line(line);
        }
        bytes.remove_prefix(nl + 1);
    }
}

void RgJsonParser::finish() {
    if (!partial_.empty()) {
        std::string line = std::move(partial_);
        partial_.clear();
        handle_line(line);
    }
    if (current_) {
        on_record_(std::move(*current_));
        current_.reset();
    }
}

void RgJsonParser::handle_line(std::string_view line) {
    if (utils::trim(line).empty()) return;
    if (!utils::json_depth_ok(line)) return;  // no line of ours nests deeply
    const nlohmann::json event = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (event.is_discarded()) return;  // not JSON
    if (!event.is_object()) throw RgOutputError("ripgrep output: a line that is not an object");
    const auto type_it = event.find("type");
    if (type_it == event.end() || !type_it->is_string()) return;
    const std::string& type = type_it->get_ref<const std::string&>();

    if (type == "match") {
        if (current_) {
            on_record_(std::move(*current_));
            current_.reset();
        }
        const auto& data = member(event, "data");
        SearchResult r;
        r.file = text_of(member(data, "path"), "path");
        r.line = line_number_of(data);
        if (data.is_object()) {
            if (auto sm = data.find("submatches"); sm != data.end() && sm->is_array() && !sm->empty()) {
                const auto& first = sm->front();
                if (first.is_object())
                    if (auto st = first.find("start"); st != first.end() && st->is_number_integer())
                        r.column = st->get<std::int64_t>();
            }
        }
        r.match = text_of(member(data, "lines"), "lines");
        current_ = std::move(r);
    } else if (type == "context" && current_) {
        const auto& data = member(event, "data");
        if (text_of(member(data, "path"), "path") != current_->file) return;
        std::string text = text_of(member(data, "lines"), "lines");
        if (line_number_of(data) < current_->line)
            current_->before_context.push_back(std::move(text));
        else
            current_->after_context.push_back(std::move(text));
    }
}

std::vector<SearchResult> parse_rg_json_output(const std::string& output) {
    std::vector<SearchResult> results;
    RgJsonParser parser([&results](SearchResult&& r) { results.push_back(std::move(r)); });
    parser.feed(output);
    parser.finish();
    return results;
}

// ---------------------------------------------------------------------------
// Listing

bool ResultListing::before(const Shown& a, const Shown& b) {
    if (int c = a.file.compare(b.file); c != 0) return c < 0;  // byte order is code point order
    if (a.line != b.line) return a.line < b.line;
    return a.seq < b.seq;
}

void ResultListing::add(const SearchResult& record) {
    const std::uint64_t seq = count_++;
    if (kept_.size() >= ContentHuntTool::MAX_RESULTS) {
        // Sorted after every record kept: never shown.
        const Shown& last = kept_.front();
        if (record.file > last.file || (record.file == last.file && record.line >= last.line)) return;
    }
    Shown s;
    s.file = record.file;
    s.line = record.line;
    s.seq = seq;
    s.lines.reserve(record.before_context.size() + 1 + record.after_context.size());
    for (const auto& l : record.before_context) s.lines.push_back(shown_line(l));
    s.lines.push_back(shown_line(prepared_match(record.match, record.column)));
    for (const auto& l : record.after_context) s.lines.push_back(shown_line(l));
    kept_.push_back(std::move(s));
    std::push_heap(kept_.begin(), kept_.end(), before);
    if (kept_.size() > ContentHuntTool::MAX_RESULTS) {
        std::pop_heap(kept_.begin(), kept_.end(), before);
        kept_.pop_back();
    }
}

std::string ResultListing::render() const {
    if (count_ == 0)
        return "Found 0 results. No results found. Try shortening or changing the search regex if necessary.";
    std::vector<const Shown*> sorted;
    sorted.reserve(kept_.size());
    for (const auto& s : kept_) sorted.push_back(&s);
    std::sort(sorted.begin(), sorted.end(), [](const Shown* a, const Shown* b) { return before(*a, *b); });

    const std::string max = std::to_string(ContentHuntTool::MAX_RESULTS);
    std::string out;
    if (count_ >= ContentHuntTool::MAX_RESULTS)
        out = "Showing first " + max + " of " + max + "+ results. Use a more specific search if necessary.";
    else if (count_ == 1)
        out = "Found 1 result.";
    else
        out = "Found " + std::to_string(count_) + " results.";
    out += "\n\n";
    std::size_t chars = utils::count_code_points(out);

    std::size_t i = 0;
    while (i < sorted.size()) {
        const std::string& file = sorted[i]->file;
        std::string block = file + "\n";
        for (; i < sorted.size() && sorted[i]->file == file; ++i) {
            block += kBar;
            block += "---- Line " + std::to_string(sorted[i]->line) + "\n";
            for (const auto& l : sorted[i]->lines) {
                block += l;
                block += "\n";
            }
        }
        block += kBar;
        block += "----\n\n";
        const std::size_t block_chars = utils::count_code_points(block);
        if (chars + block_chars > ContentHuntTool::MAX_RESULTS_LENGTH) break;
        out += block;
        chars += block_chars;
    }
    return utils::trim(out);
}

std::string format_results(std::vector<SearchResult>& results) {
    std::stable_sort(results.begin(), results.end(), [](const SearchResult& a, const SearchResult& b) {
        if (int c = a.file.compare(b.file); c != 0) return c < 0;
        return a.line < b.line;
    });
    ResultListing listing;
    for (const auto& r : results) listing.add(r);
    return listing.render();
}

// ---------------------------------------------------------------------------
// The tool

std::string ContentHuntTool::description() const {
    return "Request to perform a regex search in the project path or for a specified file, providing context-rich "
           "results. This tool searches for patterns or specific content across multiple files, displaying each "
           "match with encapsulating context.\n"
           "\t\tYou can use content_hunt tool to perform regex searches across files in the project path or in a "
           "specified file, outputting context-rich results that include surrounding lines. This is particularly "
           "useful for understanding code patterns, finding specific implementations, or identifying areas that "
           "need refactoring.\n"
           "\t\tThe search is performed recursively through all files and subdirectories in the project path\n"
           "\n"
           "# Examples\n"
           "## Example 1: Search for files (project path)\n"
           "### text output\n"
           "<thinking>\n"
           "\"I need to search for a pattern across the whole project. I'll call content_hunt with a regex, and "
           "omit search_path so it searches in the project path.\"\n"
           "</thinking>\n"
           "\n"
           "### content_hunt tool arguments:\n"
           "<regex>Your regex pattern here</regex>\n"
           "\n"
           "## Example 2: Search in a specific file\n"
           "### text output\n"
           "<thinking>\n"
           "\"I need to search for a pattern in one specific file only. I'll provide search_path as the file's "
           "absolute path.\"\n"
           "</thinking>\n"
           "\n"
           "### content_hunt tool arguments:\n"
           "<regex>Your regex pattern here</regex>\n"
           "<search_path>/absolute/path/to/file.py</search_path>";
}

Json ContentHuntTool::input_schema() const {
    return Json{
        {"type", "object"},
        {"properties",
         {{"regex",
           {{"type", "string"},
            {"description", "The regular expression pattern to search for. Uses Rust regex syntax."}}},
          {"search_path",
           {{"type", "string"},
            {"description",
             "This parameter should only be specified if you need to search a specific file. Provide the file's "
             "absolute path. If not specified, it will search within the project path."}}},
          {"file_pattern",
           {{"type", "string"},
            {"description",
             "Optional glob pattern to filter files (e.g., '*.ts' for TypeScript files). If not provided, it will "
             "search all files (*)."}}}}},
        {"required", Json::array({"regex"})},
    };
}

ToolResult ContentHuntTool::execute(const Json& input_data, SharedToolState* shared_state) {
    const auto regex_it = input_data.find("regex");
    if (regex_it == input_data.end() || !is_truthy(*regex_it)) return failed_call(shared_state, "Error: regex is required");
    const std::string given = text_arg(input_data, "search_path");
    const std::string path = normalise_lexically(given.empty() ? std::filesystem::current_path().string() : given);
    if (!path_exists(path)) return "No results found\nError: Path does not exist: " + path;

    const auto rg = find_rg_binary();
    if (!rg || rg->empty()) return rg_not_installed_message();

    ResultListing listing;
    std::string warning;
    try {
        if (!regex_it->is_string()) throw std::invalid_argument("regex must be a string, got " + regex_it->dump());
        utils::SubprocessOptions options;
        options.argv = {*rg};
        if (std::string glob = text_arg(input_data, "file_pattern"); !glob.empty())
            options.argv.insert(options.argv.end(), {"--glob", std::move(glob)});
        // The path comes after "--", so a name beginning with "-" is never
        // taken for an option.
        options.argv.insert(options.argv.end(),
                            {"--json", "-e", regex_it->get<std::string>(), "--context", "1", "--", path});
        options.timeout = rg_time_limit();
        options.max_output_bytes = RG_STDERR_LIMIT;
        // Records are taken as they arrive; only what the listing shows is kept.
        RgJsonParser parser([&listing](SearchResult&& r) { listing.add(r); });
        options.on_stdout = [&parser](std::string_view chunk) { parser.feed(chunk); };

        const auto result = utils::run_subprocess(options);
        if (result.timed_out) return RG_TIMEOUT_MESSAGE;
        if (result.term_signal != 0) return "No results found\nError: " + rg_signal_text(result.term_signal);
        parser.finish();
        const std::string err = utils::trim(result.stderr_text);
        if (result.exit_code >= 2 && !err.empty()) {
            // Matches found before an error (an unreadable folder, say) are
            // kept; without any the error is the answer.
            if (listing.count() == 0) return "No results found\nError: " + err;
            warning = rg_partial_warning(result.stderr_text, result.exit_code);
        }
    } catch (const RgOutputError&) {
        throw;  // not a failure to run the search: the registry reports it
    } catch (const std::exception& e) {
        return failed_call(shared_state, std::string("Error executing search: ") + e.what());
    }

    std::string answer = listing.render();
    if (!warning.empty()) answer += "\n\n" + warning;
    return answer;
}

}  // namespace zephra::tools

ZEPHRA_TOOL_MODULE(content_hunt, zephra::tools::ContentHuntTool)
