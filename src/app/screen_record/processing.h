#pragma once

// After capture: the keyframe upload and the processing pipeline that ends
// with the processed record on the back end (or in "processed/" when the
// back end does not take it).

#include "app/data/recordings.h"
#include "app/utils/json_text.h"

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace zephra::screen_record {

// ---- cancellation -----------------------------------------------------------------------

// The user withdrew the recording (data/recordings.h): processing ends and
// stores nothing.
using recordings::_check_cancelled;
using recordings::CancelCheck;
using recordings::RecordingCancelled;

// ---- upload and processing ----------------------------------------------------------------

using UploadProgress = std::function<void(int completed, int total)>;
// Uploads the keyframe files on 10 threads; frame id -> URL in the order the
// uploads finished. Once a cancellation is seen, queued uploads are dropped
// (no further image leaves the machine) and RecordingCancelled is raised
// when the running ones have ended.
std::vector<std::pair<long long, std::string>> _upload_keyframes_to_cloud(const std::string& rec_dir,
                                                                          const Json& frame_records,
                                                                          const std::vector<long long>& keyframe_ids,
                                                                          const UploadProgress& progress_cb = nullptr,
                                                                          const CancelCheck& cancel_check = nullptr);

extern const char* const OPERATION_DESCRIPTION_PROMPT;

// The services processing calls; tests replace members and call
// reset_processing_hooks() afterwards. The three agent calls are installed
// by the recording-understanding code; until then their stages are skipped
// with their console line.
struct ProcessingHooks {
    std::function<std::string(const std::filesystem::path&)> upload_image_file;
    std::function<std::string(const std::filesystem::path&)> upload_audio_file;
    std::function<Json(const std::string& audio_url, const std::string& language)> audio_transcribe;
    std::function<std::string(const Json& info)> video_write;
    std::function<std::string()> allocate_id;
    // (description, image refs, progress(done, total), cancel) -> annotated description
    std::function<std::string(const std::string&, const Json&, const std::function<void(int, int)>&,
                              const CancelCheck&)>
        annotate;
    // description -> summary
    std::function<std::string(const std::string&)> summarize;
    // (interim record, question, cancel) -> answer
    std::function<std::string(const Json&, const std::string&, const CancelCheck&)> ask;
};
ProcessingHooks& processing_hooks();
void reset_processing_hooks();

using ProgressCallback = std::function<void(int pct)>;
// Turns a saved recording into its processed record (keyframes, uploads,
// description, annotation, narration, summary, operation description) and
// stores it. A directory that does not exist is an error. A recording saved
// under a provisional id gets its real id first and its directory is
// renamed; `final_dir` (when given) receives the directory the recording
// ends up in.
Json process_recording(const std::string& rec_dir, const ProgressCallback& progress_cb = nullptr,
                       const CancelCheck& cancel_check = nullptr, std::string* final_dir = nullptr);

}  // namespace zephra::screen_record
