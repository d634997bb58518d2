#pragma once

#include "app/tools/base.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zephra::tools {

// Searches file contents for a regular expression through ripgrep's JSON
// output and answers the matching lines with one line of context, grouped by
// file. The listing is bounded: MAX_RESULTS records, MAX_RESULTS_LENGTH
// characters, SINGLE_LINE_LIMIT characters per shown line.
class ContentHuntTool final : public ToolBase {
public:
    static constexpr std::size_t MAX_RESULTS = 300;
    static constexpr std::size_t MAX_RESULTS_LENGTH = 50000;
    static constexpr std::size_t SINGLE_LINE_LIMIT = 100;

    std::string name() const override { return "content_hunt"; }
    std::string description() const override;
    Json input_schema() const override;
    ToolResult execute(const Json& input_data, SharedToolState* shared_state = nullptr) override;
};

// One match (the content search's record, not the back end's search hit).
// Texts are as ripgrep reports them, line terminators included; paths or
// lines that are not UTF-8 have U+FFFD in place of their bad bytes.
struct SearchResult {
    std::string file;
    std::int64_t line = 0;
    std::int64_t column = 0;  // byte offset of the first submatch, 0 when none
    std::string match;
    std::vector<std::string> before_context;
    std::vector<std::string> after_context;
};

// ripgrep printed something its JSON output never holds (a line that is not
// an object, a match without its fields).
class RgOutputError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Turns ripgrep's JSON event stream, fed in pieces of any size, into match
// records, handing each to `on_record` once it is complete (when the next
// match or the end arrives). Holds one output line and one record at a time.
// Throws RgOutputError on output ripgrep never prints.
class RgJsonParser final {
public:
    explicit RgJsonParser(std::function<void(SearchResult&&)> on_record);
    void feed(std::string_view bytes);
    void finish();

private:
    void handle_line(std::string_view line);

    std::function<void(SearchResult&&)> on_record_;
    std::string partial_;
    std::optional<SearchResult> current_;
};

// Keeps only what the listing shows of the records added: the first
// MAX_RESULTS by (file, line), each with its shown lines already cut, and
// the number of records seen.
class ResultListing final {
public:
    void add(const SearchResult& record);
    std::size_t count() const { return count_; }
    std::string render() const;

private:
    struct Shown {
        std::string file;
        std::int64_t line = 0;
        std::uint64_t seq = 0;
        std::vector<std::string> lines;  // each "│" + the cut text
    };
    static bool before(const Shown& a, const Shown& b);
    std::vector<Shown> kept_;  // a max-heap by (file, line, seq)
    std::size_t count_ = 0;
};

// Whole-output forms of the two steps.
std::vector<SearchResult> parse_rg_json_output(const std::string& output);
// Sorts `results` by (file, line), stable, and renders the listing.
std::string format_results(std::vector<SearchResult>& results);

}  // namespace zephra::tools
