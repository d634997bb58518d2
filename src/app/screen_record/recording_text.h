#pragma once

// Keyframe selection and the Frame/Action description of a recording.

#include "app/utils/json_text.h"

#include <optional>
#include <string>
#include <vector>

namespace zephra::screen_record {

// ---- keyframes ----------------------------------------------------------------------------

inline constexpr double KEYFRAME_INTERVAL_SECONDS = 2.0;
std::optional<double> _anchor_action_timestamp(const Json& action);
std::vector<long long> select_keyframe_ids(const Json& frame_records, const Json& actions);

// ---- description --------------------------------------------------------------------------

double _action_display_timestamp(const Json& action);
std::string _format_action_description(const Json& action, long long action_counter, double ts);
std::string format_recording_description(const Json& frame_records, const Json& actions,
                                         const std::vector<long long>& keyframe_ids);
// The description with each keyframe's image embedded after its frame line.
// `image_refs` must be an object (frame token -> reference text).
std::string format_recording_markdown(const std::string& description, const Json& image_refs);
// Brings an annotated description up to date with a longer action list:
// each annotation line stays under the frame or recorded action it belonged
// to, whatever number that line has now.
std::string merge_annotations(const std::string& annotated, const std::string& old_plain,
                              const std::string& new_plain);

// Sort key of an action: "timestamp", else "timestamp_start", else 0.0.
double _action_sort_key(const Json& action);

}  // namespace zephra::screen_record
