// The keyframe upload of processing: the keyframe files sent on a pool of
// workers, collected in the order they finish, dropped once the recording
// is withdrawn.

#include "app/screen_record/processing.h"
#include "app/screen_record/recorder_p.h"
#include "app/screen_record/recording_files.h"
#include "app/screen_record/state.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

namespace zephra::screen_record {

using detail::has;
using detail::to_int;

namespace {

constexpr int kUploadWorkers = 10;

using ImageUpload = std::function<std::string(const fs::path&)>;

struct UploadRun {
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::size_t> queue;  // target indexes not yet taken by a worker
    struct Done {
        long long id = 0;
        std::string url;
        std::exception_ptr error;
        bool skipped = false;
    };
    std::deque<Done> finished;  // in completion order
    std::atomic<bool> abandon{false};
};

// What the collector has made of the finished uploads so far.
struct UploadTally {
    std::vector<std::pair<long long, std::string>> result;
    std::exception_ptr failure;
    bool cancelled = false;
    std::size_t completed = 0;
};

// The ids of the frame records that are keyframes, in the records' order.
std::vector<long long> upload_targets(const Json& frame_records, const std::vector<long long>& keyframe_ids) {
    const std::set<long long> keys(keyframe_ids.begin(), keyframe_ids.end());
    std::vector<long long> targets;
    if (frame_records.is_array()) {
        for (const Json& r : frame_records) {
            const long long id = has(r, "id") ? to_int(r["id"], "id") : -1;
            if (keys.count(id)) targets.push_back(id);
        }
    }
    return targets;
}

// One keyframe file sent; its failure is kept for the collector.
UploadRun::Done upload_one(const UploadRun& run, long long id, const fs::path& frames_dir, const ImageUpload& upload) {
    UploadRun::Done done;
    done.id = id;
    if (run.abandon) {
        // The recording was withdrawn: this image stays here.
        done.skipped = true;
        return done;
    }
    try {
        const fs::path path = frames_dir / frame_file_name(done.id);
        std::error_code ec;
        if (!fs::is_regular_file(path, ec)) throw std::runtime_error("keyframe file missing: " + path.string());
        done.url = upload(path);
    } catch (...) {
        done.error = std::current_exception();
    }
    return done;
}

// A worker takes targets from the queue until it is empty.
void upload_worker(UploadRun& run, const std::vector<long long>& targets, const fs::path& frames_dir,
                   const ImageUpload& upload) {
    while (true) {
        std::size_t index;
        {
            std::lock_guard lock(run.m);
            if (run.queue.empty()) return;
            index = run.queue.front();
            run.queue.pop_front();
        }
        UploadRun::Done done = upload_one(run, targets[index], frames_dir, upload);
        {
            std::lock_guard lock(run.m);
            run.finished.push_back(std::move(done));
        }
        run.cv.notify_all();
    }
}

bool cancelled_now(const CancelCheck& cancel_check) {
    try {
        _check_cancelled(cancel_check);
        return false;
    } catch (const RecordingCancelled&) {
        return true;
    }
}

// The next finished upload. A cancellation is looked for while uploads run,
// not only when one ends, so that queued images are dropped at once.
UploadRun::Done next_finished(UploadRun& run, UploadTally& tally, const CancelCheck& cancel_check) {
    std::unique_lock lock(run.m);
    while (run.finished.empty()) {
        if (!tally.cancelled && cancel_check) {
            lock.unlock();
            if (cancelled_now(cancel_check)) {
                tally.cancelled = true;
                run.abandon = true;
            }
            lock.lock();
            if (!run.finished.empty()) break;
        }
        run.cv.wait_for(lock, std::chrono::milliseconds(50));
    }
    UploadRun::Done done = std::move(run.finished.front());
    run.finished.pop_front();
    return done;
}

// Counts one finished upload in; after a cancellation or a failure the rest
// are only drained.
void tally_upload(UploadTally& tally, UploadRun& run, const UploadRun::Done& done, std::size_t total,
                  const UploadProgress& progress_cb, const CancelCheck& cancel_check) {
    if (tally.cancelled || tally.failure) return;
    if (cancelled_now(cancel_check)) {
        tally.cancelled = true;
        run.abandon = true;
        return;
    }
    if (done.error) {
        tally.failure = done.error;
        return;
    }
    if (done.skipped) return;
    auto it = std::find_if(tally.result.begin(), tally.result.end(), [&](const auto& p) { return p.first == done.id; });
    if (it != tally.result.end()) it->second = done.url;
    else tally.result.emplace_back(done.id, done.url);
    ++tally.completed;
    if (progress_cb) {
        try {
            progress_cb(static_cast<int>(tally.completed), static_cast<int>(total));
        } catch (...) {
            // A failing progress display does not stop the upload.
        }
    }
}

}  // namespace

std::vector<std::pair<long long, std::string>> _upload_keyframes_to_cloud(const std::string& rec_dir,
                                                                          const Json& frame_records,
                                                                          const std::vector<long long>& keyframe_ids,
                                                                          const UploadProgress& progress_cb,
                                                                          const CancelCheck& cancel_check) {
    if (keyframe_ids.empty()) return {};
    const std::vector<long long> targets = upload_targets(frame_records, keyframe_ids);
    const fs::path frames_dir = fs::path(original_dir(rec_dir)) / "frames";
    const ImageUpload upload = processing_hooks().upload_image_file;
    const std::size_t total = targets.size();

    auto run = std::make_shared<UploadRun>();
    for (std::size_t i = 0; i < total; ++i) run->queue.push_back(i);
    std::vector<std::thread> workers;
    struct Joiner {
        std::vector<std::thread>& threads;
        ~Joiner() {
            for (auto& t : threads)
                if (t.joinable()) t.join();
        }
    } joiner{workers};
    const std::size_t n_workers = std::min<std::size_t>(kUploadWorkers, total);
    for (std::size_t w = 0; w < n_workers; ++w)
        workers.emplace_back([run, &targets, frames_dir, upload] { upload_worker(*run, targets, frames_dir, upload); });

    UploadTally tally;
    for (std::size_t taken = 0; taken < total; ++taken)
        tally_upload(tally, *run, next_finished(*run, tally, cancel_check), total, progress_cb, cancel_check);
    for (auto& t : workers) t.join();
    if (tally.cancelled) throw RecordingCancelled();
    if (tally.failure) std::rethrow_exception(tally.failure);
    return std::move(tally.result);
}

}  // namespace zephra::screen_record
