#pragma once

// Keeps the application current: reads the update server's manifest and
// decides between nothing, an optional and a forced update; probes the
// installer's size; downloads the installer with resume and SHA-256
// verification; hands it to the operating system and ends the process.
// Diagnostics go to the logging category "zephra.updater".

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>

#include "app/net/net_toolbox.h"
#include "app/platform/os_facts.h"
#include "app/utils/json_text.h"

namespace zephra::update {

// One published release, as this machine sees it.
struct Manifest {
    std::string version;
    std::int64_t build = 0;
    std::string download_url;
    std::string sha256;          // hexadecimal, letters as the manifest wrote them
    std::int64_t size_bytes = 0;  // 0: unknown
    std::string release_notes;   // never carried

    const std::string& latest_version() const { return version; }
    bool operator==(const Manifest&) const = default;
};

// "none", "prompt" or "force". A "none" without manifest means nothing is
// known (no release, manifest rejected, check failed); with a manifest it
// means up to date.
struct UpdateDecision {
    std::string action = "none";
    std::optional<Manifest> manifest;
    bool operator==(const UpdateDecision&) const = default;
};

// A failure after which the download cannot go on by itself; the message is
// meant for the user. The transport failure behind it, when there was one,
// is kept as its cause.
class DownloadError : public std::runtime_error {
public:
    explicit DownloadError(const std::string& message, std::exception_ptr cause = nullptr)
        : std::runtime_error(message), cause_(std::move(cause)) {}
    std::exception_ptr cause() const { return cause_; }

private:
    std::exception_ptr cause_;
};

// The user stopped the download; the partial file stays for a resume.
class DownloadCancelled : public std::runtime_error {
public:
    DownloadCancelled() : std::runtime_error("") {}
};

// A version text that is not X.Y.Z.
class VersionFormatError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// ---- versions and decision --------------------------------------------------

// The running version ("X.Y.Z").
const std::string& APP_VERSION();

std::tuple<long long, long long, long long> _version_tuple(std::string_view v);
// -1, 0 or 1 as `a` is older than, equal to or newer than `b`.
int _compare(std::string_view a, std::string_view b);

std::string _current_platform_id();
// The entry for this machine of a per-platform value (string, or object by
// platform id). `raw` null: absent.
std::optional<std::string> _resolve_platform_field(const Json* raw, std::string_view field,
                                                   const std::optional<std::string>& missing_key_default = {});
std::optional<std::string> _resolve_min_supported_version(const Json* raw);
std::optional<std::string> _resolve_sha256(const Json* raw);

// Never throws; every problem gives ("none", none) after a warning.
UpdateDecision decide(std::string_view current_version, const std::optional<Json>& manifest_blob);

// Whether the start-up flow may show the decision's dialog. False wherever
// an installer cannot be launched: nobody is held behind an update that this
// system cannot install.
bool should_prompt(const UpdateDecision& decision);

// Whether this system can hand an installer over (Windows and macOS).
bool installer_launch_supported();
// Tests: answer as if installers could (true) or could not be launched.
void _set_installer_launch_supported_for_tests(std::optional<bool> value);

// ---- check and size probe ---------------------------------------------------

// The update server's base URL (the build setting, or the test override).
std::string update_base_url();
void _set_update_base_url_for_tests(std::optional<std::string> url);

// Starts the thread "ovik-update-check"; `callback` runs there once.
void check_async(std::function<void(const UpdateDecision&)> callback);
// The body of that thread, run on the caller's thread.
UpdateDecision _run_check();

// The prepared manifest, or none when the fetch failed. Without an update
// server (an empty base URL) nothing is requested: one info line, then none.
std::optional<Json> fetch_manifest();
std::optional<std::int64_t> probe_download_size(std::string_view url, std::optional<double> timeout = {});
std::optional<std::int64_t> _size_from_headers(const HttpReply& reply);
bool _trust_env_for(std::string_view url);
Json _prepare_manifest_blob(const Json& data);
Json& _probe_installer_size_into_blob(Json& blob);
std::string _canonical_download_url();
std::string _local_installer_basename();

// ---- download ---------------------------------------------------------------

// Called with (bytes on disk, expected total or 0); false stops.
using ProgressFn = std::function<bool(std::int64_t done, std::int64_t total)>;

// The largest update manifest the check reads; a longer reply fails the
// check while it arrives.
inline constexpr std::size_t MAX_MANIFEST_BYTES = 64 * 1024;

inline constexpr std::int64_t kDefaultChunkBytes = 262144;
inline constexpr std::int64_t kHashBlockBytes = 1048576;
// A body that sends nothing for this long counts as a broken transfer.
inline constexpr double kDownloadStallSeconds = 30.0;

// The per-user folder installers are downloaded to (created 0700 on use).
std::filesystem::path download_dir();
std::string installer_target_path(std::string_view version);
std::string _installer_filename();
// Lower-case hex SHA-256 of the file (not followed through a symlink).
std::string _sha256_of(const std::string& path, std::int64_t chunk_bytes = kHashBlockBytes);

// Path of the verified installer. Throws DownloadError, DownloadCancelled or
// std::filesystem::filesystem_error.
std::string download(const Manifest& manifest, const ProgressFn& progress = {},
                     std::int64_t chunk_bytes = kDefaultChunkBytes, double stall_seconds = kDownloadStallSeconds);

// ---- launch -----------------------------------------------------------------

// Hands the installer to the system, clears the update preferences and ends
// the process with status 0 (Windows, macOS); elsewhere logs and returns.
// Throws std::filesystem::filesystem_error (no such file) or
// std::runtime_error (the hand-over could not start).
void launch_installer_and_exit(const std::string& installer_path);
// The same for the given system; answers true when the process would end
// (launch_installer_and_exit then clears the preferences and exits).
bool _launch_installer(platform::OsFamily os, const std::string& installer_path);
// How the process ends after a launch; tests replace it.
std::function<void(int)>& _process_exit();

const std::filesystem::path& _WINDOWS_UPDATE_LOG();
std::uint32_t _windows_detached_creationflags();
// The two scripts' bytes, for given absolute paths.
std::string _windows_apply_update_script_text(const std::string& setup_abs, const std::string& log_path);
std::string _windows_apply_update_launcher_text(const std::string& cmd_abs);
std::string _write_windows_apply_update_script(const std::string& setup_path);
std::string _write_windows_apply_update_launcher(const std::string& cmd_path);
void _spawn_windows_update_relauncher(const std::string& setup_path);

}  // namespace zephra::update
