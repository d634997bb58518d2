#pragma once

// Finding the ripgrep executable the search tools (grep, content_hunt) run,
// and the few texts and limits both share.
//
// Lookup order, on every call: the private copy ~/.zephra/rg (also in dev
// mode); else that copy downloaded from the download server and accepted only
// with the SHA-256 digest the build gives for its asset; else "rg" on the
// search path. A download that failed is not tried again by this process.
// Log lines go to the Qt logging category "zephra.tools.rg" (warnings shown
// by default, the information line only when enabled).

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace zephra::tools {

// Path of a usable ripgrep, or nullopt. Never fails because of a download
// problem; throws only when the home directory cannot be determined. May
// block for the length of a download the first time.
std::optional<std::string> find_rg_binary();

// Built-in download base: "https://" + the build's download host +
// "/tools/ripgrep/latest". ZEPHRA_RG_BASE_URL, when set (even empty),
// replaces it.
std::string default_rg_base_url();

// The server's asset for an operating system as the platform names it
// ("Windows", "Linux", "Darwin") and a processor name (any case); nullopt
// where the server offers no build.
std::optional<std::string> download_asset_name(const std::string& system, const std::string& machine);
// The same for the machine this process runs on.
std::optional<std::string> download_asset_name();

// The build's SHA-256 digest for an asset (nullopt when it has none).
std::optional<std::string> expected_rg_digest(const std::string& asset);

// ~/.zephra/rg ("rg.exe" on Windows).
std::filesystem::path local_rg_path();

// Adds execute permission for owner, group and others; a failure is logged.
void make_executable(const std::filesystem::path& p);

// Downloads `url` into `dest` through a private temporary file in dest's
// folder (created with its parents), checks size and digest, then renames it
// over `dest`. Throws std::runtime_error on any failure, after removing the
// temporary file; `dest` then keeps what it had.
void download_rg(const std::string& url, const std::filesystem::path& dest,
                 const std::optional<std::string>& expected_digest);

// Texts and limits shared by grep and content_hunt.
inline constexpr const char RG_PROJECT_URL[] = "https://github.com/BurntSushi/ripgrep#installation";
// "Error: ripgrep (rg) is not installed. Please install it first: " + page.
std::string rg_not_installed_message();
inline constexpr const char RG_TIMEOUT_MESSAGE[] = "Error: Search timed out (30s limit exceeded)";
// How long one ripgrep run may take (30 s unless a test shortened it).
std::chrono::milliseconds rg_time_limit();
// Bytes of ripgrep's error output kept.
inline constexpr std::size_t RG_STDERR_LIMIT = 64 * 1024;

// The line added to results when ripgrep ended with an error after printing
// some: its first error line (or its exit code when it printed none).
std::string rg_partial_warning(const std::string& stderr_text, int exit_code);
// "ripgrep was terminated by signal 9 (Killed)".
std::string rg_signal_text(int signal);

// Tests only: forget a remembered download failure; shorten the time limit
// (nullopt restores 30 s).
void reset_rg_download_state_for_tests();
void set_rg_time_limit_for_tests(std::optional<std::chrono::milliseconds> limit);

}  // namespace zephra::tools
