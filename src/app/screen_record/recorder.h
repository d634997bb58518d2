#pragma once

// The teach-mode recorder: the recording life cycle (frames, input,
// microphone, explanations) from start to stop. What a recording leaves
// behind is read and written by recording_files.h, described by
// recording_text.h and processed by processing.h.

#include "app/screen_record/capture/frame_digest.h"
#include "app/screen_record/capture/input_digest.h"
#include "app/screen_record/capture/sound_digest.h"
#include "app/screen_record/state.h"
#include "app/utils/json_text.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zephra::screen_record {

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

}  // namespace zephra::screen_record
