#pragma once

// Where recordings live and how a recording gets its id: the id comes from
// the back end, and a recording is the folder "rec_" + id under the signed-in
// user's recordings root (the locations themselves are data/recordings.h,
// so the agents and tools below the recorder read them too).

#include "app/data/recordings.h"

#include <optional>
#include <string>

namespace zephra::screen_record {

using recordings::original_dir;
using recordings::recording_dir;
using recordings::RECORDINGS_DIR;
using recordings::set_RECORDINGS_DIR;

// The next recording id of the signed-in user (five digits), one blocking
// back-end exchange. The back-end client's error is not caught.
std::string allocate_recording_id();

}  // namespace zephra::screen_record
