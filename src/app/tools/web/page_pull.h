#pragma once

// page_pull: fetches one web address with a GET and answers its content as
// readable text: JSON and plain text pass through with a header line, every
// other response is taken as HTML and converted by `_html_to_text`.
//
// The download is bounded: at most MAX_DOWNLOAD_BYTES of (decoded) body are
// kept, the whole request ends after FETCH_TIMEOUT seconds, at most
// MAX_REDIRECTS redirects are followed and only to http/https, and TLS
// certificates are verified.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "app/tools/base.h"

namespace zephra::tools {

inline constexpr int FETCH_TIMEOUT = 20;                 // seconds
inline constexpr std::size_t MAX_CONTENT_LENGTH = 50000;  // characters of content in an answer
inline constexpr std::size_t MAX_DOWNLOAD_BYTES = 5 * 1024 * 1024;
inline constexpr long MAX_REDIRECTS = 10;

class PagePullTool final : public ToolBase {
public:
    std::string name() const override { return "page_pull"; }
    std::string description() const override;
    Json input_schema() const override;
    ToolResult execute(const Json& input_data, SharedToolState* shared_state = nullptr) override;
};

// The page text as plain text (scripts, styles, comments and tags removed,
// block elements as line breaks, links as "text (target)", character
// references decoded, white space collapsed). Throws std::runtime_error for
// a numeric character reference above U+10FFFF.
std::string _html_to_text(const std::string& html);

namespace page_pull_detail {
// Tests only: another request time-out (nullopt restores FETCH_TIMEOUT).
void set_fetch_timeout_for_tests(std::optional<std::chrono::milliseconds> timeout);
}  // namespace page_pull_detail

}  // namespace zephra::tools
