#pragma once

// The agent debug log: a developer-only trace of the agent turn loop, one
// line per event, appended forever to "agent.log" in the global data root
// (shared by all accounts):
//
//   ============================================================  (INFO, once per process)
//   2025-03-07 14:02:11 [INFO] Session started at 2025-03-07T14:02:11.123456
//   2025-03-07 14:02:11 [DEBUG] turn_start | model=pro | msg_count=3
//
// It writes only when the build switch ENABLE_AGENT_LOG is on and developer
// mode was on at the first call of the process; otherwise every call returns
// at once and no file is created. Fields are NamedValues (see
// utils/named_values.h), rendered as: texts as they are (no quotes, no
// cutting), whole numbers in decimal, booleans True/False, other numbers in
// their shortest form, null as None, lists and maps as one-line JSON.

#include <string>
#include <string_view>

#include "app/utils/named_values.h"

namespace zephra::agents::logger {

// `level` is matched without regard to case against debug, info, warning
// (warn), error and critical (fatal); anything else means DEBUG.
// Throws (std::filesystem::filesystem_error / std::runtime_error) only when
// the first enabled call cannot create the data root or open the file.
void log(std::string_view msg, std::string_view level = "DEBUG", const NamedValues& fields = {});
// Same, at DEBUG.
void log(std::string_view msg, const NamedValues& fields);

// Tests only: forget the per-process decision and close the file; optionally
// pretend the build switch has another value.
void reset_for_tests();
void set_enable_switch_for_tests(bool enabled);

}  // namespace zephra::agents::logger
