#pragma once

// The recording directory ("rec_<id>/original": frames, actions.json,
// meta.json) and the "processed/" folder beside it.

#include "app/screen_record/capture/frame_digest.h"
#include "app/screen_record/capture/sound_digest.h"
#include "app/screen_record/state.h"
#include "app/utils/json_text.h"

#include <optional>
#include <string>
#include <vector>

namespace zephra::screen_record {

// ---- the recording directory ------------------------------------------------------------

// Writes "original/frames/frame_NNNN.jpg", "original/actions.json" and,
// last, "original/meta.json"; returns the recording directory. A frame
// without bytes is skipped (it still counts in "frame_count").
std::string save_recording(const std::vector<FrameTuple>& frames, const Json& actions, double duration, int fps,
                           const std::string& rec_id, const std::optional<std::string>& base_dir = std::nullopt,
                           const std::optional<AudioResult>& audio_result = std::nullopt);
// "original/meta.json": an empty object when missing or not valid JSON; JSON
// null as null; another non-object is a TypeError.
Json load_recording_meta(const std::string& rec_dir);
// Sets "vid" in "original/meta.json" (replaced in one step). An existing
// file that cannot be read or is not an object fails and stays untouched.
void set_recording_vid(const std::string& rec_dir, const std::string& vid);
// Removes "vid" from "original/meta.json" (a newer local record supersedes
// the back-end one). False when there was nothing to remove or it failed.
bool clear_recording_vid(const std::string& rec_dir);
// Frame images of "original/frames" in frame-number order.
std::vector<std::string> list_frames(const std::string& rec_dir);
// "original/actions.json"; an empty list when missing, unreadable, not JSON
// or not an array.
Json load_actions(const std::string& rec_dir);
std::string processed_dir(const std::string& rec_dir);
// "frame_" + id padded to four digits + ".jpg".
std::string frame_file_name(long long id);

}  // namespace zephra::screen_record
