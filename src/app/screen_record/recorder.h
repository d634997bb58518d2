#pragma once

// The teach-mode recorder and everything it leaves behind: the recording life
// cycle (frames, input, microphone, explanations), the recording directory
// ("rec_<id>/original": frames, actions.json, meta.json), keyframe
// selection, the Frame/Action description, the keyframe upload and the
// processing pipeline that ends with the processed record on the back end
// (or in "processed/" when the back end does not take it).

#include "app/screen_record/capture/frame_digest.h"
#include "app/screen_record/capture/input_digest.h"
#include "app/screen_record/capture/sound_digest.h"
#include "app/screen_record/state.h"
#include "app/utils/json_text.h"

#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zephra::screen_record {

// ---- cancellation -----------------------------------------------------------------------

// The user withdrew the recording: processing ends and stores nothing.
class RecordingCancelled : public std::exception {
public:
    const char* what() const noexcept override { return ""; }
};

using CancelCheck = std::function<bool()>;
// Throws RecordingCancelled when `cancel_check` answers true; an error of the
// query itself counts as "not cancelled".
void _check_cancelled(const CancelCheck& cancel_check);

// ---- the recorder -----------------------------------------------------------------------

// What a stop hands back.
struct StopResult {
    std::vector<FrameTuple> frames;
    Json actions = Json::array();
    double duration = 0.0;
    std::optional<AudioResult> sound;
};

// The neighbours of the recorder; tests replace members and call
// reset_recorder_hooks() afterwards.
struct RecorderHooks {
    std::function<std::string()> allocate_id;      // allocate_recording_id()
    std::function<bool()> ensure_microphone_access;  // the platform's microphone request
    std::function<double()> wall_clock;             // seconds since the epoch
    std::function<void(double)> pause;              // the short settle after start
    double alloc_wait_seconds = 15.0;               // how long a stop waits for the id
    // Starts input capture (tests make it fail).
    std::function<void(InputDigest&, double start_time)> start_input;
    // Makes the sound source for a WAV path.
    std::function<std::unique_ptr<SoundDigest>(const std::string& wav_path)> make_sound;
};
RecorderHooks& recorder_hooks();
void reset_recorder_hooks();

// Prefix of the id a recording gets when the back end gave none in time; the
// processing allocates the real id and renames the directory.
inline constexpr std::string_view PROVISIONAL_ID_PREFIX = "local_";
bool is_provisional_id(std::string_view rec_id);

class DesktopRecorder final {
public:
    using IdReady = std::function<void()>;
    using IdFailed = std::function<void(const std::string& error)>;

    explicit DesktopRecorder(int fps = 20, int compression_quality = 85);
    ~DesktopRecorder();
    DesktopRecorder(const DesktopRecorder&) = delete;
    DesktopRecorder& operator=(const DesktopRecorder&) = delete;

    // Starts frame and input capture at once; the id is allocated on the
    // thread "RecorderAllocId", whose callbacks run on that thread. A failure
    // to start stops whatever had started and is rethrown.
    void start_recording(IdReady on_id_ready = nullptr, IdFailed on_id_failed = nullptr);
    // Waits up to alloc_wait_seconds for the id, then ends every capture.
    // Without an id the recording is kept under a provisional local id
    // (rec_id_is_provisional()).
    StopResult stop_recording();

    bool is_running() const;
    std::optional<std::string> rec_id() const;
    bool rec_id_is_provisional() const;
    std::optional<double> start_time() const;
    int fps() const { return fps_; }

    bool start_audio();
    void stop_audio();
    std::string audio_state() const;
    std::optional<std::string> audio_error_reason() const;
    void clear_audio_error();
    double current_audio_level() const;

    void add_explain(const std::string& content);
    void mark_suppress(double open_abs_ts, double close_abs_ts);

    // The input capture (the explanation hotkey installs its callback here).
    InputDigest& events();
    FrameDigest& screen();

    struct State;

private:
    const int fps_;
    std::shared_ptr<State> s_;
};

// Sort key of an action: "timestamp", else "timestamp_start", else 0.0.
double _action_sort_key(const Json& action);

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
