#pragma once

// Named values for log lines: an ordered list of (name, value) pairs, written
// in the order the caller gave them. A value is any Json: a boolean, a whole
// or fractional number, a text, a list or a map (lists and maps nest). Pass
// anything else in its text form.
//
//   span_clock().log("user_message_sent", {{"text_len", 42}, {"attachments", 0}});
//   agents::logger::log("step", {{"step", 3}, {"text_len", 0}});
//   NamedValues fields;
//   fields.emplace_back("model", model_id);
//   fields.emplace_back("ids", Json::array({1, 2}));

#include <string>
#include <utility>
#include <vector>

#include "app/utils/json_text.h"

namespace zephra {

using NamedValue = std::pair<std::string, Json>;
using NamedValues = std::vector<NamedValue>;

}  // namespace zephra
