#include "app/screen_record/state.h"

#include "app/backend/cloud_calls.h"

namespace zephra::screen_record {

std::string allocate_recording_id() { return backend::recording_allocate_id(); }

}  // namespace zephra::screen_record
