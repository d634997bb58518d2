#pragma once

// Clock times as text: strftime of a time point in local time or UTC, and
// the fraction of its second. Times before 1970 keep a positive fraction
// (the second is rounded down).

#include <chrono>
#include <string>

namespace zephra::utils {

enum class TimeZone { local, utc };

// `format` as strftime reads it (at most 127 characters of output).
std::string time_text(std::chrono::system_clock::time_point t, const char* format, TimeZone zone = TimeZone::local);

// The first `digits` (1..9) digits of the fraction of `t`'s second, cut and
// not rounded: 3 gives milliseconds, 6 microseconds.
std::string second_fraction(std::chrono::system_clock::time_point t, int digits);

// Whether `t` falls on a whole microsecond boundary of a second.
bool whole_second(std::chrono::system_clock::time_point t);

}  // namespace zephra::utils
