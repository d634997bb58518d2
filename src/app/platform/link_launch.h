#pragma once

// Opening web addresses in the user's default browser, and recognising shell
// commands whose only job is to open a page, so that such a command is
// answered by opening the page the same way instead of being run.

#include <optional>
#include <string>

namespace zephra {

// The address with an http or https scheme, or "" when nothing is left
// after trimming blanks and surrounding quote characters. Any other text,
// including other schemes, gets "https://" in front.
std::string normalize_http_url(const std::string& url);

// True when the default handler accepted the normalised address.
bool link_launch(const std::string& url);

// The normalised address that one shell-command segment opens in a browser.
std::optional<std::string> _extract_url_from_shell_segment(const std::string& segment);

// The answer text when the whole command line was handled by opening one
// address; nothing when the command must run normally.
std::optional<std::string> try_handle_link_launch_command(const std::string& command);

// Opens the address and words the result for a tool answer.
std::string _format_open_result(const std::string& url);

}  // namespace zephra
