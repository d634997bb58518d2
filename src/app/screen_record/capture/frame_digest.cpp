#include "app/screen_record/capture/frame_digest.h"

#include "app/platform/platform.h"
#include "app/screen_record/capture/input_listener.h"
#include "app/utils/numfmt.h"
#include "app/diag/console.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <thread>
#include <tuple>

namespace zephra::screen_record {
namespace {

double wall_now() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// The platform's capture backend as a frame source; each view keeps its
// frame alive, so a repeated frame stays valid after newer grabs.
class BackendSource final : public FrameSource {
public:
    explicit BackendSource(std::unique_ptr<platform::CaptureBackend> backend) : backend_(std::move(backend)) {}
    int width() const override { return backend_->width(); }
    int height() const override { return backend_->height(); }
    std::pair<int, int> origin() const override { return backend_->origin(); }
    FrameView capture_frame() override {
        platform::FramePtr frame = backend_->capture_frame();
        if (!frame || frame->width <= 0 || frame->height <= 0) return {};
        if (frame->rgb.size() < std::size_t(frame->width) * std::size_t(frame->height) * 3)
            throw std::runtime_error("capture backend returned a short frame");
        const std::uint8_t* rgb = frame->rgb.data();
        return {frame, rgb, frame->width, frame->height};
    }
    void close() override { backend_->close(); }

private:
    std::unique_ptr<platform::CaptureBackend> backend_;
};

FrameDigestHooks default_hooks() {
    FrameDigestHooks h;
    h.make_source = [](int fps) -> std::unique_ptr<FrameSource> {
        auto backend = platform::make_capture_backend(fps);
        if (!backend) throw std::runtime_error("no screen capture backend");
        return std::make_unique<BackendSource>(std::move(backend));
    };
    h.pointer_position = [] { return query_pointer_position(); };
    return h;
}

}  // namespace

FrameDigestHooks& frame_digest_hooks() {
    static FrameDigestHooks hooks = default_hooks();
    return hooks;
}

void reset_frame_digest_hooks() { frame_digest_hooks() = default_hooks(); }

// Everything one recording's capture thread touches. The thread holds its own
// reference, so a thread that outlives the stop's wait never reaches into the
// next recording.
struct FrameDigest::Run {
    std::atomic<bool> recording{true};
    double start_time = 0.0;
    int fps = 20;
    double interval = 0.05;
    int quality = 85;
    std::function<std::unique_ptr<FrameSource>(int)> make_source;

    std::mutex frames_mutex;
    std::vector<FrameTuple> frames;
    std::atomic<long> frame_count{0};

    std::mutex pos_mutex;
    std::pair<double, double> mouse_pos{0.0, 0.0};
    std::unique_ptr<InputListener> mouse_listener;

    std::mutex done_mutex;
    std::condition_variable done_cv;
    bool done = false;

    void finish() {
        std::lock_guard lock(done_mutex);
        done = true;
        done_cv.notify_all();
    }
};

namespace {

// The source made for this run; a failure is printed and gives nothing.
std::unique_ptr<FrameSource> open_source(FrameDigest::Run& run) {
    try {
        std::unique_ptr<FrameSource> source = run.make_source(run.fps);
        if (!source) throw std::runtime_error("no capture source");
        return source;
    } catch (const std::exception& e) {
        diag::console_line_of("[FrameDigest] capture backend init failed: ", e.what());
        diag::console_error_line_of("[FrameDigest] capture backend init failed: ", e.what());
        return nullptr;
    }
}

// The captured area and how pointer positions (in monitor coordinates) map
// onto it.
struct CaptureGeometry {
    int width = 0;
    int height = 0;
    int left = 0;
    int top = 0;
    double scale_x = 1.0;
    double scale_y = 1.0;
    bool downscale = false;
};

CaptureGeometry capture_geometry(const FrameSource& source) {
    CaptureGeometry g;
    g.width = source.width();
    g.height = source.height();
    std::tie(g.left, g.top) = source.origin();
    diag::console_line_of("[FrameDigest] capture ", g.width, "x", g.height, " @ (", g.left, ", ", g.top, ")");
    const MonitorGeometry mon = FrameDigest::get_primary_monitor();
    g.scale_x = double(g.width) / double(std::max(1, mon.width));
    g.scale_y = double(g.height) / double(std::max(1, mon.height));
    g.downscale = double(g.width) * double(g.height) > double(FrameDigest::max_pixels);
    return g;
}

// Where the pointer lies in the captured image, in pixels and as a fraction
// of its size.
struct PointerSpot {
    double x = 0.0;
    double y = 0.0;
    bool inside = false;
    double norm_x = 0.0;
    double norm_y = 0.0;
};

PointerSpot pointer_spot(FrameDigest::Run& run, const CaptureGeometry& g) {
    std::pair<double, double> pos;
    {
        std::lock_guard lock(run.pos_mutex);
        pos = run.mouse_pos;
    }
    PointerSpot s;
    s.x = pos.first * g.scale_x - g.left;
    s.y = pos.second * g.scale_y - g.top;
    s.inside = s.x >= 0 && s.x < g.width && s.y >= 0 && s.y < g.height;
    s.norm_x = g.width > 0 ? s.x / g.width : 0.0;
    s.norm_y = g.height > 0 ? s.y / g.height : 0.0;
    return s;
}

// The frame as a JPEG with the pointer drawn in; `work` is the full-size
// buffer kept from frame to frame for the downscaled path.
JpegBytes encode_frame(const FrameView& frame, const CaptureGeometry& g, const PointerSpot& spot, RgbBuffer& work,
                       int quality) {
    if (g.downscale) {
        // A full-size image to draw into and resize; the source's pixels
        // stay as they are.
        work.width = frame.width;
        work.height = frame.height;
        work.rgb.assign(frame.rgb, frame.rgb + std::size_t(frame.width) * frame.height * 3);
        if (spot.inside) draw_cursor(work, int(spot.x), int(spot.y));
        const double factor = std::pow(double(FrameDigest::max_pixels) / (double(g.width) * g.height), 0.5);
        const RgbBuffer scaled = lanczos_resize(work, int(work.width * factor), int(work.height * factor));
        return std::make_shared<const std::vector<std::uint8_t>>(encode_jpeg(scaled, quality));
    }
    // The pointer goes into a small copy of the area it covers, laid over
    // the source's pixels as they are encoded.
    RgbPatch pointer;
    if (spot.inside) pointer = cursor_patch(frame.rgb, frame.width, frame.height, int(spot.x), int(spot.y));
    return std::make_shared<const std::vector<std::uint8_t>>(
        encode_jpeg(frame.rgb, frame.width, frame.height, quality, &pointer));
}

void store_frame(FrameDigest::Run& run, JpegBytes jpeg, double capture_ts, const PointerSpot& spot) {
    {
        std::lock_guard lock(run.frames_mutex);
        run.frames.push_back({run.frame_count.load(), std::move(jpeg), capture_ts, {spot.norm_x, spot.norm_y}});
    }
    ++run.frame_count;
}

// Frames are due on a fixed timeline, one every interval from the first
// image: a late wake-up is made up by the next frame starting at once, and
// slots missed entirely are skipped rather than captured in a burst, so the
// rate holds at the target whenever one iteration takes less than an
// interval.
class FrameTimeline {
public:
    explicit FrameTimeline(double interval_seconds) : interval_(interval_seconds), start_(Clock::now()) {}

    // No image yet: wait one interval and start the timeline over.
    void wait_for_first_image() {
        std::this_thread::sleep_for(interval_);
        start_ = Clock::now();
        slot_ = 0;
    }

    void wait_for_next_slot() {
        ++slot_;
        const auto due = start_ + std::chrono::duration_cast<Clock::duration>(interval_ * double(slot_));
        const auto now = Clock::now();
        if (now < due) {
            std::this_thread::sleep_until(due);
        } else {
            slot_ += long((now - due) / interval_);  // whole slots already gone
            std::this_thread::yield();
        }
    }

private:
    using Clock = std::chrono::steady_clock;
    const std::chrono::duration<double> interval_;
    Clock::time_point start_;
    long slot_ = 0;
};

// Capture threads that have not ended yet (tests wait for them: a detached
// thread still working when the process exits is cut off mid-frame).
struct LiveLoops {
    std::mutex mutex;
    std::condition_variable ended;
    int running = 0;
};
LiveLoops& live_loops() {
    static LiveLoops loops;
    return loops;
}

void capture_loop(std::shared_ptr<FrameDigest::Run> run) {
    std::unique_ptr<FrameSource> source = open_source(*run);
    if (!source) {
        run->finish();
        return;
    }
    try {
        const CaptureGeometry geometry = capture_geometry(*source);
        FrameView last;
        RgbBuffer work;
        FrameTimeline timeline(run->interval);
        while (run->recording) {
            const double capture_ts = wall_now();
            FrameView frame = source->capture_frame();
            if (!frame) {
                if (!last) {
                    timeline.wait_for_first_image();
                    continue;
                }
                frame = last;
            } else {
                last = frame;
            }
            const PointerSpot spot = pointer_spot(*run, geometry);
            store_frame(*run, encode_frame(frame, geometry, spot, work, run->quality), capture_ts, spot);
            timeline.wait_for_next_slot();
        }
        source->close();
    } catch (const std::exception& e) {
        diag::console_error_line_of("[FrameDigest] capture thread failed: ", e.what());
    }
    run->finish();
}

// The capture thread: the loop, then (with everything it held let go) one
// live loop less.
void capture_thread(std::shared_ptr<FrameDigest::Run> run) {
    capture_loop(std::move(run));
    LiveLoops& loops = live_loops();
    std::lock_guard lock(loops.mutex);
    --loops.running;
    loops.ended.notify_all();
}

}  // namespace

bool wait_for_capture_threads_for_tests(std::chrono::milliseconds limit) {
    LiveLoops& loops = live_loops();
    std::unique_lock lock(loops.mutex);
    return loops.ended.wait_for(lock, limit, [&] { return loops.running == 0; });
}

FrameDigest::FrameDigest(int fps, int compression_quality)
    : fps_(fps), frame_interval_(fps > 0 ? 1.0 / fps : throw std::invalid_argument("fps must be positive")),
      compression_quality_(compression_quality) {}

FrameDigest::~FrameDigest() {
    std::shared_ptr<Run> run;
    {
        std::lock_guard lock(mutex_);
        run = run_;
    }
    if (run) {
        run->recording = false;
        if (run->mouse_listener) run->mouse_listener->stop();
    }
}

void FrameDigest::start_recording(std::optional<double> start_time) {
    std::lock_guard lock(mutex_);
    if (run_ && run_->recording) {
        diag::console_line("[FrameDigest] already recording");
        return;
    }
    auto run = std::make_shared<Run>();
    run->fps = fps_;
    run->interval = frame_interval_;
    run->quality = compression_quality_;
    run->start_time = start_time ? *start_time : wall_now();
    run->make_source = frame_digest_hooks().make_source;
    try {
        if (auto p = frame_digest_hooks().pointer_position ? frame_digest_hooks().pointer_position() : std::nullopt) {
            run->mouse_pos = *p;
        }
    } catch (...) {
        // (0, 0) until the first move.
    }
    run_ = run;
    MouseHandlers handlers;
    std::weak_ptr<Run> weak = run;
    handlers.on_move = [weak](double x, double y) {
        if (auto r = weak.lock()) {
            std::lock_guard lock(r->pos_mutex);
            r->mouse_pos = {x, y};
        }
    };
    try {
        run->mouse_listener = input_listener_hooks().make_mouse_listener(std::move(handlers));
        run->mouse_listener->start();
    } catch (const std::exception& e) {
        // Frames are still worth having; the pointer then stays where it was.
        diag::console_line_of("[FrameDigest] pointer listener failed to start: ", e.what());
        run->mouse_listener.reset();
    }
    {
        std::lock_guard loops_lock(live_loops().mutex);
        ++live_loops().running;
    }
    try {
        std::thread(capture_thread, run).detach();
    } catch (...) {
        std::lock_guard loops_lock(live_loops().mutex);
        --live_loops().running;
        throw;
    }
    diag::console_line_of("[FrameDigest] started, fps=", fps_);
}

std::vector<FrameTuple> FrameDigest::stop_recording() {
    std::shared_ptr<Run> run;
    {
        std::lock_guard lock(mutex_);
        run = run_;
    }
    if (!run || !run->recording) {
        diag::console_line("[FrameDigest] not recording");
        return {};
    }
    run->recording = false;
    if (run->mouse_listener) {
        run->mouse_listener->stop();
        run->mouse_listener.reset();
    }
    {
        std::unique_lock lock(run->done_mutex);
        run->done_cv.wait_for(lock, std::chrono::seconds(2), [&] { return run->done; });
    }
    diag::console_line_of("[FrameDigest] stopped, ", run->frame_count.load(), " frames");
    std::vector<FrameTuple> out;
    std::lock_guard lock(run->frames_mutex);
    out.reserve(run->frames.size());
    for (const FrameTuple& f : run->frames) {
        out.push_back({f.number, f.jpeg, utils::round_half_even(f.time - run->start_time, 3), f.pointer});
    }
    return out;
}

long FrameDigest::get_current_frame_number() const {
    std::lock_guard lock(mutex_);
    return run_ ? run_->frame_count.load() : 0;
}

bool FrameDigest::is_running() const {
    std::lock_guard lock(mutex_);
    return run_ && run_->recording;
}

std::pair<int, int> FrameDigest::stored_size(int w, int h) {
    if (double(w) * double(h) <= double(max_pixels)) return {w, h};
    const double factor = std::pow(double(max_pixels) / (double(w) * h), 0.5);
    return {int(w * factor), int(h * factor)};
}

MonitorGeometry FrameDigest::get_primary_monitor() { return primary_monitor(); }

std::vector<MonitorGeometry> FrameDigest::get_monitor_positions() {
    auto list = grabber_display_list();
    return {list.begin() + 1, list.end()};
}

}  // namespace zephra::screen_record
