#pragma once

// The user's preferences in "settings.json" in the global data root. The file
// belongs to the operating-system account: every signed-in user sees the same
// settings. The parsed file is kept and read again only when it changed on
// disk; a file over its size limit (user_options_p.h) is not read.
//
// Writing follows one rule for every writer of the file (this module, the
// language manager, the main window's tray flag): re-read the file, change
// only one key (an existing key keeps its place, a new key goes last), and
// replace the whole file in one step, indented by two, non-ASCII as itself,
// no final newline. A file that exists but cannot be read or parsed is never
// overwritten: the change is dropped and the file is left byte for byte.
//
// Setters report whether the value reached the disk (SaveResult) so that a
// caller can tell the user; callers that do not care may ignore it.

#include <filesystem>
#include <string>
#include <string_view>

#include "app/utils/json_text.h"

namespace zephra::user_options {

inline constexpr std::string_view JOB_RUNNER_MODEL_KEY = "job_runner_model";
inline constexpr std::string_view STREAMER_MODE_KEY = "streamer_mode";
inline constexpr std::string_view ASSISTANT_MARKDOWN_ENABLED_KEY = "assistant_markdown_enabled";
inline constexpr std::string_view DEVELOPER_CODE_KEY = "developer_code";

// Outcome of a write. `ok` is true when the new file is on disk; otherwise
// `error` says why (the file could not be parsed, no permission, ...), and the
// old file is unchanged.
struct SaveResult {
    bool ok = false;
    std::string error;
    explicit operator bool() const { return ok; }
};

// Location override of the settings file (none by default). When non-empty,
// every operation of this module uses it instead of the data layout's
// settings file; other writers of the file do not follow it.
void set_settings_file_override(const std::filesystem::path& path);
// The override when non-empty, else the data layout's settings file.
std::filesystem::path settings_file();

// The file's object, or an empty object when the file is missing, unreadable,
// not UTF-8, not JSON or not an object. Never fails.
Json read_all();
// The value under `key`, or `default_value` when the key is absent (a stored
// null is present and comes back as null).
Json get(std::string_view key, const Json& default_value = nullptr);
// Stores one key under the rules above.
SaveResult set_value(std::string_view key, const Json& value);

// "pro" unless a valid stored id normalises to something else.
std::string get_job_runner_model();
// Stores the normalised id when valid; an invalid id changes nothing and
// gives ok == false with the reason.
SaveResult set_job_runner_model(std::string_view model);

bool get_streamer_mode();  // false when absent
SaveResult set_streamer_mode(bool value);
bool get_assistant_markdown_enabled();  // true when absent
SaveResult set_assistant_markdown_enabled(bool value);

// The stored "developer_code" when it is a text (as stored), else "".
std::string get_developer_code();
// Stores `code` trimmed (an empty code turns developer mode off at the next
// start) and returns whether the trimmed code is the developer access code.
// Whether the value was stored goes to `saved` when given. Developer mode in
// this process does not change.
bool set_developer_code(std::string_view code, SaveResult* saved = nullptr);
// Whether the stored code unlocks developer mode; decided at the first call
// of the process and kept. Never on when the build has no access code.
bool is_developer_mode();

// The same read and write rules for an explicit file, for the other writers
// of the settings file (they do not follow the override).
Json read_all_from(const std::filesystem::path& file);
SaveResult set_value_in(const std::filesystem::path& file, std::string_view key, const Json& value);

// Tests only.
void reset_developer_mode_cache_for_tests();
void set_developer_secret_for_tests(std::string_view secret);

}  // namespace zephra::user_options
