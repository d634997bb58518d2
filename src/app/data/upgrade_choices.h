#pragma once

// The user's answers that keep an optional update offer away: "skip this
// version" and "not today". Kept in "upgrade_choices.json" in the global data
// root (one file per operating-system user, shared by every account), read
// anew by every operation and rewritten whole by every change:
//
//   {
//     "skip_version": "2.0.0",
//     "declined_today": {
//       "version": "2.1.0",
//       "date": "2025-03-04"
//     }
//   }
//
// Versions are compared as exact text; dates are the local calendar date.
// Other keys in the file are carried along by the marks and dropped by
// clear_all. GUI thread only.

#include <filesystem>
#include <string>
#include <string_view>

#include "app/utils/json_text.h"

namespace zephra::upgrade_choices {

// The data root joined with "upgrade_choices.json", fixed at first use.
const std::filesystem::path& PREFS_PATH();

// True when `version` was skipped, or declined today. False for an empty
// version (the file is then not read). Never writes.
bool is_suppressed(std::string_view version);
// Records a skip of `version` and removes any "not today" mark.
void mark_skipped(std::string_view version);
// Records "not today" for `version` with today's local date; a skip stays.
void mark_declined_today(std::string_view version);
// Replaces the content with an empty object (without reading it first).
void clear_all();

// The file's object; an empty object when the file is missing, unreadable,
// not UTF-8 JSON (a byte-order mark counts as invalid) or not an object.
Json _load();
// Writes `data` as the whole file (indented by 2, non-ASCII as itself),
// replacing it in one step. A failure is logged as a warning on the
// "zephra.updater" logging category and otherwise swallowed.
void _save(const Json& data);

// Today's local date as YYYY-MM-DD.
std::string today_local_date();

}  // namespace zephra::upgrade_choices
