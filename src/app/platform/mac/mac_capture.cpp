#include "app/platform/mac/mac_capture.h"

#include <chrono>
#include <exception>
#include <iostream>
#include <optional>
#include <stdexcept>

#include "app/platform/bgra_frame.h"
#include "app/platform/posix/posix_impl.h"
#include "app/diag/console.h"

namespace zephra::platform::mac {

using namespace mac_api;

namespace {

std::atomic<double> g_watch_interval{0.25};

// A one-shot answer from a completion handler that may come late or never:
// the handler and the waiter share it.
template <typename T>
struct Reply {
    std::mutex m;
    std::optional<T> value;
    Event done;
    void put(T v) {
        {
            std::lock_guard l(m);
            value = std::move(v);
        }
        done.set();
    }
    std::optional<T> take() {
        std::lock_guard l(m);
        return value;
    }
};

std::vector<ScWindow> windows_in(const std::vector<ScWindow>& all, const std::set<long>& ids) {
    std::vector<ScWindow> out;
    for (const auto& w : all)
        if (ids.count(w.window_id)) out.push_back(w);
    return out;
}

std::set<long> ids_in(const std::vector<ScWindow>& all, const std::set<long>& ids) {
    std::set<long> out;
    for (const auto& w : all)
        if (ids.count(w.window_id)) out.insert(w.window_id);
    return out;
}

}  // namespace

void MacScreenCaptureKitBackend::set_watch_interval_for_tests(double seconds) { g_watch_interval = seconds; }

FramePtr _sample_buffer_to_frame(SampleBufferRef buffer) {
    if (!framework_bind("CoreMedia", nullptr) || !framework_bind("Quartz", nullptr)) return nullptr;
    const PixelBufferRef pixels = cm_sample_buffer_image(buffer);
    if (!pixels) return nullptr;
    cv_lock_base_address(pixels, 0);
    struct Unlock {
        PixelBufferRef p;
        ~Unlock() { cv_unlock_base_address(p, 0); }
    } unlock{pixels};
    const std::size_t w = cv_width(pixels);
    const std::size_t h = cv_height(pixels);
    const std::size_t stride = cv_bytes_per_row(pixels);
    return bgra_to_rgb_frame(cv_base_address(pixels), static_cast<int>(w), static_cast<int>(h), stride);
}

MacScreenCaptureKitBackend::MacScreenCaptureKitBackend(int fps) : fps_(fps) {
    for (const char* fw : {"ScreenCaptureKit", "Foundation", "AppKit", "CoreMedia"}) {
        std::string error;
        if (!framework_bind(fw, &error)) throw std::runtime_error(std::string("ScreenCaptureKit unavailable: ") + error);
    }

    auto content_reply = std::make_shared<Reply<std::pair<std::optional<ShareableContent>, std::string>>>();
    sc_get_shareable_content([content_reply](std::optional<ShareableContent> c, std::string err) {
        content_reply->put({std::move(c), std::move(err)});
    });
    if (!content_reply->done.wait(5.0)) throw std::runtime_error("SCShareableContent timeout");
    auto [content, content_error] = *content_reply->take();
    if (!content_error.empty() || !content)
        throw std::runtime_error("SCShareableContent error: " + (content_error.empty() ? "None" : content_error));
    if (content->displays.empty()) throw std::runtime_error("no displays from SCShareableContent");

    Shared& sh = *shared_;
    sh.display = content->displays.front();
    width_ = sh.display.width;
    height_ = sh.display.height;
    sh.windows = content->windows;
    {
        auto& ex = excluded_windows();
        std::lock_guard l(ex.lock);
        sh.excluded_at_init = ex.windows;
    }

    const ScFilterRef filter = sc_filter_excluding(sh.display, windows_in(sh.windows, sh.excluded_at_init));
    ScStreamConfig config;
    config.width = width_;
    config.height = height_;
    config.interval_value = 1;
    config.interval_timescale = std::max(1, fps);
    config.pixel_format = kPixelFormat32BGRA;
    sh.stream = sc_stream_create(filter, config);
    sc_release(filter);

    std::weak_ptr<Shared> weak = shared_;
    std::string add_error;
    if (!sc_stream_add_output(
            sh.stream, kScStreamOutputTypeScreen,
            [weak](SampleBufferRef buffer) {
                auto shared = weak.lock();
                if (!shared) return;
                try {
                    if (FramePtr frame = _sample_buffer_to_frame(buffer)) {
                        {
                            std::lock_guard l(shared->latest_lock);
                            shared->latest = std::move(frame);
                        }
                        shared->first_frame.set();
                    }
                } catch (const std::exception& e) {
                    diag::console_line_of("[_macos backend] sample buffer convert failed: ", e.what());
                }
            },
            &add_error)) {
        throw std::runtime_error("addStreamOutput failed: " + add_error);
    }

    auto start_reply = std::make_shared<Reply<std::string>>();
    sc_stream_start(sh.stream, [start_reply](std::string err) { start_reply->put(std::move(err)); });
    // A stream made but not started is given up with `shared_` when this
    // constructor throws, so nothing captures behind the fallback.
    if (!start_reply->done.wait(5.0)) throw std::runtime_error("SCStream startCapture timeout");
    if (auto err = *start_reply->take(); !err.empty()) throw std::runtime_error("SCStream startCapture error: " + err);
    started_ = true;

    shared_->first_frame.wait(0.1);  // a slow first frame is no error
    watcher_ = std::thread([shared = shared_] {
        filter_watcher_loop(shared);
        shared->watcher_done.set();
    });
}

MacScreenCaptureKitBackend::Shared::~Shared() {
    if (stream) sc_release(stream);
}

MacScreenCaptureKitBackend::~MacScreenCaptureKitBackend() {
    close();
    if (watcher_.joinable()) watcher_.detach();
}

FramePtr MacScreenCaptureKitBackend::capture_frame() {
    if (!shared_->first_frame.is_set()) shared_->first_frame.wait(0.1);
    std::lock_guard l(shared_->latest_lock);
    return shared_->latest;
}

void MacScreenCaptureKitBackend::close() {
    if (shared_->closed.exchange(true)) return;
    auto& ex = excluded_windows();
    {
        std::lock_guard l(ex.lock);
        ex.changed.set();
    }
    if (started_) {
        try {
            auto stopped = std::make_shared<Event>();
            sc_stream_stop(shared_->stream, [stopped](std::string) { stopped->set(); });
            stopped->wait(2.0);
        } catch (...) {
        }
    }
    if (watcher_.joinable()) {
        // Waited for up to 1 s; a watcher stuck in a filter update is left
        // to end on its own (it owns what it touches).
        if (shared_->watcher_done.wait(1.0))
            watcher_.join();
        else
            watcher_.detach();
    }
}

void MacScreenCaptureKitBackend::filter_watcher_loop(const std::shared_ptr<Shared>& sh) {
    auto& ex = excluded_windows();
    std::set<long> applied = ids_in(sh->windows, sh->excluded_at_init);
    while (!sh->closed) {
        ex.changed.wait(g_watch_interval);
        if (sh->closed) return;
        std::set<long> now;
        {
            std::lock_guard l(ex.lock);
            now = ex.windows;
            ex.changed.clear();
        }
        if (now == applied) continue;
        try {
            const ScFilterRef filter = sc_filter_excluding(sh->display, windows_in(sh->windows, now));
            auto reply = std::make_shared<Reply<std::string>>();
            sc_stream_update_filter(sh->stream, filter, [reply](std::string err) { reply->put(std::move(err)); });
            sc_release(filter);
            reply->done.wait(2.0);
            if (auto err = reply->take(); err && !err->empty()) {
                // Not recorded as applied: the next wake tries again.
                diag::console_line_of("[_macos backend] updateContentFilter error: ", *err);
                continue;
            }
            applied = now;
        } catch (const std::exception& e) {
            diag::console_line_of("[_macos backend] filter rebuild failed: ", e.what());
        }
    }
}

std::unique_ptr<CaptureBackend> make_mac_capture_backend(int fps) {
    try {
        return std::make_unique<MacScreenCaptureKitBackend>(fps);
    } catch (const std::exception& e) {
        diag::console_line_of("[_platform/_macos] ScreenCaptureKit unavailable, falling back to the screen grabber: ", e.what());
    }
    return std::make_unique<GrabberCaptureBackend>();
}

}  // namespace zephra::platform::mac
