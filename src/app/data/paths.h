#pragma once

// Where every local file of Zephra lives, which account is signed in, and
// the rename-only moves that bring data left by older releases into place.
//
// Global files sit directly in the data root (ROOT); everything that belongs
// to one account sits in ROOT/"datas"/<data key>. Before anyone is signed in,
// every per-user path falls back to ROOT itself.
//
// The constants are computed once, at the first call of any function here
// (in practice at process start); the data root of an earlier release
// (~/.ovik_cua) is folded into ROOT at that moment. Nothing here is ever
// copied or overwritten: moves are renames, and a destination that exists
// wins.

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zephra::paths {

// True exactly when ZEPHRA_DEV was "1" at first use.
bool DEV_MODE();
// ~/.zephra-dev in dev mode, else ~/.zephra.
const std::filesystem::path& ROOT();
const std::filesystem::path& SESSION_FILE();   // ROOT/"session.json"
const std::filesystem::path& SETTINGS_FILE();  // ROOT/"settings.json"

// Items older releases kept directly in the data root; they now belong to an
// account and are folded into its folder at every activation, in this order.
inline constexpr std::array<std::string_view, 5> LEGACY_PER_USER_ITEMS = {
    "conversations.json", "conversations.data", "todos", "screen_recordings", "scripts"};

// ROOT/"datas"/<data key>, or ROOT when nobody is signed in. The data key is
// the user id, else the username. Computed at each call (follows the current
// account); none of these create a folder.
std::filesystem::path user_data_dir();
std::filesystem::path conversations_file();         // "conversations.data"
std::filesystem::path legacy_conversations_file();  // "conversations.json"
std::filesystem::path todos_dir();                  // "todos"
std::filesystem::path legacy_todos_file();          // "todos.json"
std::filesystem::path recordings_dir();             // "screen_recordings"
std::filesystem::path scripts_dir();                // "scripts"

// Stores the trimmed pair as the current account (blank values become
// nothing). When the data key is not empty, creates the account folder and
// folds the legacy per-user items of ROOT into it. Returns false only when the
// account folder could not be created (a "[paths]" line is printed then).
bool set_current_user(std::string_view username,
                      const std::optional<std::string>& user_id = std::nullopt);
void clear_current_user();
std::optional<std::string> current_username();
std::optional<std::string> current_user_id();

// Renames datas/<old> to datas/<new> (keys trimmed). False, changing nothing,
// when a key is empty, both are equal, the old folder is missing or the new
// one exists, or the rename fails. Never throws.
bool migrate_user_data_dir(std::string_view old_key, std::string_view new_key);

// Rename-only recursive move of src to dst. True when nothing is left to do at
// src. A destination that exists is never overwritten: a file whose
// destination exists stays at src; folders are merged entry by entry. Never
// throws.
bool migrate_tree(const std::filesystem::path& src, const std::filesystem::path& dst);

// The folder name under "datas" for a data key. Ordinary ids and names map to
// themselves; ".", ".." and keys holding "/", "\" or NUL are percent-encoded
// ("%2F", "%5C", "%00", "%25", dots of "."/".." as "%2E") so that no key can
// lead outside "datas".
std::string data_key_folder_name(std::string_view key);

namespace detail {
// Plain rename (never over an existing destination), tried up to `attempts`
// times with 0.25 s x attempt-number pauses between tries; for short-lived
// locks held by virus scanners and file watchers.
bool rename_with_retry(const std::filesystem::path& src, const std::filesystem::path& dst,
                       int attempts = 4);
}  // namespace detail

// Tests only: recompute the constants from the current environment (HOME,
// ZEPHRA_DEV), run the start-up fold-in again and forget the current account.
void reload_for_tests();
// Tests only: replace the pause between rename attempts (seconds).
void set_retry_sleep_for_tests(std::function<void(double)> sleeper);

}  // namespace zephra::paths
