#pragma once

// Small helpers shared by the recorder's sources: reading numbers out of
// loosely typed records the way the files are written.

#include "app/utils/json_text.h"

#include <string>

namespace zephra::screen_record::detail {

// A number, or a text holding one; anything else is a ValueError/TypeError.
double to_float(const Json& v, const char* what);
// A whole number: a fractional number is cut, a text of decimal digits is
// read; anything else fails.
long long to_int(const Json& v, const char* what);
bool has(const Json& obj, const char* key);
double wall_now();
// "rec_<id>" for console lines: the id as text, "?" when missing.
std::string id_text(const Json& rec_id);

// Sets `key` in "original/meta.json" (in place, or appended last) and
// replaces the file in one step. An existing file that is no readable
// object fails and stays untouched; a missing one starts empty.
void update_recording_meta(const std::string& rec_dir, const std::string& key, const Json& value);

}  // namespace zephra::screen_record::detail
