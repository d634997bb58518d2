#include "app/screen_record/recorder.h"
#include "app/screen_record/recording_text.h"

#include "app/diag/console.h"
#include "app/platform/platform.h"
#include "app/screen_record/recorder_p.h"
#include "app/utils/numfmt.h"
#include "app/utils/text.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace zephra::screen_record {

namespace {

RecorderHooks default_recorder_hooks() {
    RecorderHooks h;
    h.allocate_id = [] { return allocate_recording_id(); };
    // The platform's request: on macOS it asks and waits for the user's
    // answer; elsewhere the permission status answers.
    h.ensure_microphone_access = [] { return platform::ensure_microphone_access(); };
    h.wall_clock = [] { return detail::wall_now(); };
    h.pause = [](double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); };
    h.start_input = [](InputDigest& events, double start) { events.start_monitoring(start); };
    h.make_sound = [](const std::string& wav_path) {
        SoundDigest::Options o;
        o.wav_path = wav_path;
        return std::make_unique<SoundDigest>(std::move(o));
    };
    return h;
}

}  // namespace

RecorderHooks& recorder_hooks() {
    static RecorderHooks h = default_recorder_hooks();
    return h;
}

void reset_recorder_hooks() { recorder_hooks() = default_recorder_hooks(); }

// Everything the allocation thread may touch lives here, so the thread keeps
// it alive after the recorder itself is gone.
struct DesktopRecorder::State {
    State(int fps, int quality)
        : screen(fps, quality), events([this] { return screen.get_current_frame_number(); }) {}

    FrameDigest screen;
    InputDigest events;

    mutable std::mutex m;
    std::condition_variable alloc_cv;
    std::condition_variable start_cv;
    std::uint64_t generation = 0;  // one per start
    bool is_recording = false;
    bool abandoned = false;  // the start failed: callbacks stay silent
    // The start of this generation has succeeded or failed; the allocation
    // thread waits for it before it reports, so a fast answer cannot reach
    // the caller of a start that is about to fail.
    bool start_settled = false;
    std::optional<double> start_time;
    std::optional<std::string> rec_id;
    bool provisional = false;
    std::optional<std::string> alloc_error;
    bool alloc_done = false;
    IdReady on_id_ready;
    IdFailed on_id_failed;
    std::vector<std::pair<std::string, double>> explain_abs;
    std::vector<SuppressRange> suppress;
    std::shared_ptr<SoundDigest> audio;
    std::optional<std::string> audio_error;

    std::shared_ptr<SoundDigest> sound() const {
        std::lock_guard lock(m);
        return audio;
    }
};

namespace {

void alloc_worker(std::shared_ptr<DesktopRecorder::State> s, std::uint64_t generation, RecorderHooks hooks) {
    std::string id;
    std::optional<std::string> error;
    try {
        id = hooks.allocate_id();
    } catch (const std::exception& e) {
        error = e.what();
    } catch (...) {
        // The allocation hook is the back-end call or a test's stand-in: any
        // failure, even one that is no std::exception, must reach the
        // waiting stop as an error instead of ending this detached thread.
        error = "unknown error";
    }

    DesktopRecorder::IdReady ready;
    DesktopRecorder::IdFailed failed;
    bool silent = false;
    std::optional<double> start;
    {
        std::unique_lock lock(s->m);
        s->start_cv.wait(lock, [&] { return s->start_settled || s->generation != generation; });
        silent = s->abandoned || s->generation != generation;
        ready = s->on_id_ready;
        failed = s->on_id_failed;
        start = s->start_time;
        if (s->generation == generation && !s->provisional) {
            if (error) s->alloc_error = error;
            else s->rec_id = id;
        }
    }
    // The sound source is anchored at the recording's start; it opens
    // neither the device nor the file until the microphone is switched on.
    if (!error && !silent) {
        std::shared_ptr<SoundDigest> audio;
        std::optional<std::string> audio_error;
        try {
            audio = hooks.make_sound((std::filesystem::path(original_dir(recording_dir(id))) / "audio.wav").string());
            audio->start_recording(start.value_or(detail::wall_now()));
        } catch (const std::exception& e) {
            audio.reset();
            audio_error = std::string("audio_init_failed: ") + e.what();
        }
        std::lock_guard lock(s->m);
        if (s->generation == generation) {
            s->audio = audio;
            if (audio_error) s->audio_error = audio_error;
        }
    }
    {
        std::lock_guard lock(s->m);
        if (s->generation == generation) s->alloc_done = true;
    }
    s->alloc_cv.notify_all();
    if (silent) return;
    try {
        if (error) {
            if (failed) failed(*error);
        } else if (ready) {
            ready();
        }
    } catch (...) {
        // The callbacks are the caller's (the recording bar's notices); this
        // detached thread must outlive a failing one, and the id is already
        // stored, so nothing is lost.
    }
}

}  // namespace

DesktopRecorder::DesktopRecorder(int fps, int compression_quality)
    : fps_(fps), s_(std::make_shared<State>(fps, compression_quality)) {}

DesktopRecorder::~DesktopRecorder() {
    // A recording still running is ended so no capture thread outlives us.
    bool running = false;
    {
        std::lock_guard lock(s_->m);
        running = s_->is_recording;
        s_->abandoned = true;
        ++s_->generation;
        s_->is_recording = false;
    }
    s_->start_cv.notify_all();
    if (running) {
        try {
            s_->screen.stop_recording();
            s_->events.stop_monitoring();
            if (auto a = s_->sound()) a->stop_recording();
        } catch (...) {
            // Runs from the destructor: an exception must not leave it
            // (std::terminate); the recording is being thrown away.
        }
    }
}

void DesktopRecorder::start_recording(IdReady on_id_ready, IdFailed on_id_failed) {
    const RecorderHooks hooks = recorder_hooks();
    std::uint64_t generation = 0;
    double start = 0.0;
    {
        std::lock_guard lock(s_->m);
        if (s_->is_recording) return;
        s_->on_id_ready = std::move(on_id_ready);
        s_->on_id_failed = std::move(on_id_failed);
        s_->rec_id.reset();
        s_->provisional = false;
        s_->alloc_error.reset();
        s_->alloc_done = false;
        s_->abandoned = false;
        s_->start_settled = false;
        s_->is_recording = true;
        start = hooks.wall_clock();
        s_->start_time = start;
        s_->explain_abs.clear();
        s_->suppress.clear();
        s_->audio_error.reset();
        s_->audio.reset();  // a new recording gets a fresh sound source
        generation = ++s_->generation;
    }
    std::thread(alloc_worker, s_, generation, hooks).detach();

    bool frames_started = false;
    try {
        s_->screen.start_recording(start);
        frames_started = true;
        hooks.start_input(s_->events, start);
    } catch (...) {
        // Stop what did start, and keep the id allocation from reporting
        // into a recording that never was.
        {
            std::lock_guard lock(s_->m);
            s_->abandoned = true;
            s_->is_recording = false;
            s_->start_settled = true;
        }
        s_->start_cv.notify_all();
        if (frames_started) {
            try {
                s_->screen.stop_recording();
            } catch (...) {
                // Best-effort clean-up: the start's own failure is what the
                // caller must see, rethrown below.
            }
        }
        try {
            if (s_->events.input_monitor.is_monitoring()) s_->events.stop_monitoring();
        } catch (...) {
            // Best-effort clean-up, as above: the start's failure is rethrown.
        }
        throw;
    }
    {
        std::lock_guard lock(s_->m);
        s_->start_settled = true;
    }
    s_->start_cv.notify_all();
    hooks.pause(0.2);
}

StopResult DesktopRecorder::stop_recording() {
    const RecorderHooks hooks = recorder_hooks();
    {
        std::unique_lock lock(s_->m);
        if (!s_->is_recording) return StopResult{};
        s_->is_recording = false;
        if (!s_->alloc_done) {
            s_->alloc_cv.wait_for(lock, std::chrono::duration<double>(hooks.alloc_wait_seconds),
                                  [&] { return s_->alloc_done; });
        }
        if (!s_->rec_id) {
            // No id in time: the recording is kept under a local id and the
            // processing allocates the real one later.
            const auto ms = static_cast<long long>(hooks.wall_clock() * 1000.0);
            const std::string local = std::string(PROVISIONAL_ID_PREFIX) + std::to_string(ms);
            const std::string why = s_->alloc_error ? "recording id allocation failed: " + *s_->alloc_error
                                                    : std::string("recording id allocation timed out");
            s_->rec_id = local;
            s_->provisional = true;
            diag::console_line("[ScreenRecord] " + why + " — keeping the recording as rec_" + local);
        }
    }

    const double stop_time = hooks.wall_clock();
    StopResult out;
    out.frames = s_->screen.stop_recording();
    std::vector<SuppressRange> suppress;
    std::vector<std::pair<std::string, double>> explains;
    std::optional<double> start;
    {
        std::lock_guard lock(s_->m);
        suppress = s_->suppress;
        explains = s_->explain_abs;
        start = s_->start_time;
    }
    out.actions = s_->events.stop_monitoring(suppress);
    if (!out.actions.is_array()) out.actions = Json::array();
    out.duration = start ? stop_time - *start : 0.0;

    if (auto audio = s_->sound()) {
        AudioResult r = audio->stop_recording();
        {
            std::lock_guard lock(s_->m);
            if (r.error && !r.error->empty() && !s_->audio_error) s_->audio_error = r.error;
        }
        if (r.wav_path && !r.wav_path->empty()) out.sound = r;
    }

    if (!explains.empty() && start) {
        for (const auto& [content, ts] : explains) {
            Json a = Json::object();
            a["type"] = "explain";
            a["content"] = content;
            a["timestamp"] = utils::round_half_even(ts - *start, 3);
            out.actions.push_back(std::move(a));
        }
        std::vector<Json> list(out.actions.begin(), out.actions.end());
        std::vector<std::pair<double, std::size_t>> keys;
        keys.reserve(list.size());
        for (std::size_t i = 0; i < list.size(); ++i) keys.emplace_back(_action_sort_key(list[i]), i);
        std::stable_sort(keys.begin(), keys.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        Json sorted = Json::array();
        for (const auto& k : keys) sorted.push_back(std::move(list[k.second]));
        out.actions = std::move(sorted);
    }
    return out;
}

bool DesktopRecorder::is_running() const {
    std::lock_guard lock(s_->m);
    return s_->is_recording;
}

std::optional<std::string> DesktopRecorder::rec_id() const {
    std::lock_guard lock(s_->m);
    return s_->rec_id;
}

bool DesktopRecorder::rec_id_is_provisional() const {
    std::lock_guard lock(s_->m);
    return s_->provisional;
}

std::optional<double> DesktopRecorder::start_time() const {
    std::lock_guard lock(s_->m);
    return s_->start_time;
}

bool DesktopRecorder::start_audio() {
    std::shared_ptr<SoundDigest> audio;
    {
        std::lock_guard lock(s_->m);
        if (!s_->is_recording || !s_->audio) return false;
        audio = s_->audio;
    }
    bool granted = false;
    try {
        granted = recorder_hooks().ensure_microphone_access();
    } catch (...) {
        // The platform's permission request failing counts as a refusal:
        // the recording goes on without sound.
        granted = false;
    }
    auto set_error = [&](std::optional<std::string> e) {
        std::lock_guard lock(s_->m);
        s_->audio_error = std::move(e);
    };
    if (!granted) {
        set_error("permission_denied");
        return false;
    }
    try {
        audio->start_capture();
    } catch (const std::exception& e) {
        set_error(std::string("audio_start_failed: ") + e.what());
        return false;
    }
    if (auto err = audio->last_error()) {
        set_error(*err);
        return false;
    }
    set_error(std::nullopt);
    return true;
}

void DesktopRecorder::stop_audio() {
    auto audio = s_->sound();
    if (!audio) return;
    try {
        audio->stop_capture();
    } catch (const std::exception& e) {
        std::lock_guard lock(s_->m);
        if (!s_->audio_error) s_->audio_error = std::string("audio_stop_failed: ") + e.what();
    }
}

std::string DesktopRecorder::audio_state() const {
    std::shared_ptr<SoundDigest> audio;
    {
        std::lock_guard lock(s_->m);
        if (s_->audio_error) return "error";
        audio = s_->audio;
    }
    try {
        if (audio && audio->is_capturing()) return "on";
    } catch (...) {
        // A state query for the bar: a sound device that cannot answer is "off".
    }
    return "off";
}

std::optional<std::string> DesktopRecorder::audio_error_reason() const {
    std::lock_guard lock(s_->m);
    return s_->audio_error;
}

void DesktopRecorder::clear_audio_error() {
    std::lock_guard lock(s_->m);
    s_->audio_error.reset();
}

double DesktopRecorder::current_audio_level() const {
    auto audio = s_->sound();
    if (!audio) return 0.0;
    try {
        return audio->current_level();
    } catch (...) {
        // The level meter is polled by the bar; a device that cannot answer
        // shows silence rather than failing the bar's timer.
        return 0.0;
    }
}

void DesktopRecorder::add_explain(const std::string& content) {
    const double now = recorder_hooks().wall_clock();
    std::lock_guard lock(s_->m);
    if (!s_->is_recording || !s_->start_time) return;
    std::string text = utils::trim(content);
    if (text.empty()) return;
    s_->explain_abs.emplace_back(std::move(text), now);
}

void DesktopRecorder::mark_suppress(double open_abs_ts, double close_abs_ts) {
    std::lock_guard lock(s_->m);
    if (!s_->is_recording || close_abs_ts < open_abs_ts) return;
    s_->suppress.emplace_back(open_abs_ts, close_abs_ts);
}

InputDigest& DesktopRecorder::events() { return s_->events; }
FrameDigest& DesktopRecorder::screen() { return s_->screen; }

}  // namespace zephra::screen_record
