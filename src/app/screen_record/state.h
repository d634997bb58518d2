#pragma once

// Where recordings live and how a recording gets its id: the id comes from
// the back end, and a recording is the folder "rec_" + id under the signed-in
// user's recordings root.

#include <optional>
#include <string>

namespace zephra::screen_record {

// The override of the recordings root (none by default). Read at each call
// of recording_dir.
std::optional<std::string> RECORDINGS_DIR();
void set_RECORDINGS_DIR(std::optional<std::string> dir);

// The next recording id of the signed-in user (five digits), one blocking
// back-end exchange. The back-end client's error is not caught.
std::string allocate_recording_id();

// `base` (or, when empty, the recordings root) joined with "rec_" + rec_id.
// Pure path computation.
std::string recording_dir(const std::string& rec_id, const std::optional<std::string>& base = std::nullopt);
// `rec_dir` joined with "original".
std::string original_dir(const std::string& rec_dir);

}  // namespace zephra::screen_record
