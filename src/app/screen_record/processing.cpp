// After capture: keyframe upload, the processing pipeline and the storing of
// the processed record.

#include "app/agents/clip_ask_runner.h"
#include "app/agents/clip_digest_runner.h"
#include "app/agents/clip_notes_runner.h"
#include "app/agents/image_refs.h"
#include "app/diag/console.h"
#include "app/backend/cloud_calls.h"
#include "app/screen_record/recorder.h"
#include "app/screen_record/recording_files.h"
#include "app/screen_record/recording_text.h"
#include "app/screen_record/processing.h"
#include "app/screen_record/recorder_p.h"
#include "app/utils/atomic_file.h"
#include "app/utils/error_kind.h"
#include "app/utils/numfmt.h"
#include "app/utils/text.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

namespace fs = std::filesystem;

namespace zephra::screen_record {

using detail::has;
using detail::to_float;
using detail::to_int;

namespace {

ProcessingHooks default_processing_hooks() {
    ProcessingHooks h;
    h.upload_image_file = [](const fs::path& p) { return agents::upload_image_file(p); };
    h.upload_audio_file = [](const fs::path& p) { return agents::upload_audio_file(p); };
    h.audio_transcribe = [](const std::string& url, const std::string& lang) { return backend::audio_transcribe(url, lang); };
    h.video_write = [](const Json& info) { return backend::video_write(info); };
    h.allocate_id = [] { return allocate_recording_id(); };
    h.annotate = [](const std::string& description, const Json& image_refs,
                    const std::function<void(int, int)>& progress, const CancelCheck& cancel) {
        return agents::ClipNotesRunner().annotate(description, image_refs, progress, cancel);
    };
    h.summarize = [](const std::string& description) { return agents::ClipDigestRunner().summarize(description); };
    // A question without an answer throws: the operation description stays empty.
    h.ask = [](const Json& record, const std::string& question, const CancelCheck& cancel) {
        agents::ClipAskOptions options;
        options.processed_meta = record;
        return agents::ClipAskRunner(std::move(options)).ask(question, {}, cancel);
    };
    return h;
}

constexpr int kUploadWorkers = 10;

}  // namespace

ProcessingHooks& processing_hooks() {
    static ProcessingHooks h = default_processing_hooks();
    return h;
}

void reset_processing_hooks() { processing_hooks() = default_processing_hooks(); }

// ---- keyframe upload ----------------------------------------------------------------------

namespace {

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

}  // namespace

std::vector<std::pair<long long, std::string>> _upload_keyframes_to_cloud(const std::string& rec_dir,
                                                                          const Json& frame_records,
                                                                          const std::vector<long long>& keyframe_ids,
                                                                          const UploadProgress& progress_cb,
                                                                          const CancelCheck& cancel_check) {
    if (keyframe_ids.empty()) return {};
    const std::set<long long> keys(keyframe_ids.begin(), keyframe_ids.end());
    std::vector<long long> targets;
    if (frame_records.is_array()) {
        for (const Json& r : frame_records) {
            const long long id = has(r, "id") ? to_int(r["id"], "id") : -1;
            if (keys.count(id)) targets.push_back(id);
        }
    }
    const fs::path frames_dir = fs::path(original_dir(rec_dir)) / "frames";
    const auto upload = processing_hooks().upload_image_file;
    const std::size_t total = targets.size();

    auto run = std::make_shared<UploadRun>();
    for (std::size_t i = 0; i < total; ++i) run->queue.push_back(i);
    std::vector<std::thread> workers;
    const std::size_t n_workers = std::min<std::size_t>(kUploadWorkers, total);
    for (std::size_t w = 0; w < n_workers; ++w) {
        workers.emplace_back([run, &targets, frames_dir, upload] {
            while (true) {
                std::size_t index;
                {
                    std::lock_guard lock(run->m);
                    if (run->queue.empty()) return;
                    index = run->queue.front();
                    run->queue.pop_front();
                }
                UploadRun::Done done;
                done.id = targets[index];
                if (run->abandon) {
                    // The recording was withdrawn: this image stays here.
                    done.skipped = true;
                } else {
                    try {
                        const fs::path path = frames_dir / frame_file_name(done.id);
                        std::error_code ec;
                        if (!fs::is_regular_file(path, ec))
                            throw std::runtime_error("keyframe file missing: " + path.string());
                        done.url = upload(path);
                    } catch (...) {
                        done.error = std::current_exception();
                    }
                }
                {
                    std::lock_guard lock(run->m);
                    run->finished.push_back(std::move(done));
                }
                run->cv.notify_all();
            }
        });
    }
    struct Joiner {
        std::vector<std::thread>& threads;
        std::shared_ptr<UploadRun> run;
        ~Joiner() {
            for (auto& t : threads)
                if (t.joinable()) t.join();
        }
    } joiner{workers, run};

    // A cancellation is looked for while uploads run, not only when one
    // ends, so that queued images are dropped at once.
    auto cancelled_now = [&] {
        try {
            _check_cancelled(cancel_check);
            return false;
        } catch (const RecordingCancelled&) {
            return true;
        }
    };

    std::vector<std::pair<long long, std::string>> result;
    std::exception_ptr failure;
    bool cancelled = false;
    std::size_t completed = 0, taken = 0;
    while (taken < total) {
        UploadRun::Done done;
        {
            std::unique_lock lock(run->m);
            while (run->finished.empty()) {
                if (!cancelled && cancel_check) {
                    lock.unlock();
                    if (cancelled_now()) {
                        cancelled = true;
                        run->abandon = true;
                    }
                    lock.lock();
                    if (!run->finished.empty()) break;
                }
                run->cv.wait_for(lock, std::chrono::milliseconds(50));
            }
            done = std::move(run->finished.front());
            run->finished.pop_front();
        }
        ++taken;
        if (cancelled || failure) continue;  // drain what is still running
        if (cancelled_now()) {
            cancelled = true;
            run->abandon = true;
            continue;
        }
        if (done.error) {
            failure = done.error;
            continue;
        }
        if (done.skipped) continue;
        auto it = std::find_if(result.begin(), result.end(), [&](const auto& p) { return p.first == done.id; });
        if (it != result.end()) it->second = done.url;
        else result.emplace_back(done.id, done.url);
        ++completed;
        if (progress_cb) {
            try {
                progress_cb(static_cast<int>(completed), static_cast<int>(total));
            } catch (...) {
            }
        }
    }
    for (auto& t : workers) t.join();
    if (cancelled) throw RecordingCancelled();
    if (failure) std::rethrow_exception(failure);
    return result;
}

// ---- processing ---------------------------------------------------------------------------

namespace {

// The float of a value read with a default: missing, null, zero and "" are 0.0.
double float_or_zero(const Json& obj, const char* key) {
    if (!has(obj, key)) return 0.0;
    const Json& v = obj[key];
    if (!utils::json_truthy(v)) return 0.0;
    return to_float(v, key);
}

std::string plain_text(const Json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_number_integer()) return v.dump();
    if (v.is_number_float()) return utils::format_float(v.get<double>());
    if (v.is_null()) return "None";
    return utils::dump_text(v);
}

void say(const std::string& line) { diag::console_line("[ScreenRecord] " + line); }

// A recording saved under a local id gets its real id and directory.
std::string adopt_real_id(const std::string& rec_dir) {
    Json meta;
    try {
        meta = load_recording_meta(rec_dir);
    } catch (...) {
        return rec_dir;  // the pipeline reports an unreadable meta itself
    }
    if (!meta.is_object() || !has(meta, "rec_id") || !meta["rec_id"].is_string()) return rec_dir;
    const std::string local = meta["rec_id"].get<std::string>();
    if (!is_provisional_id(local)) return rec_dir;
    std::string id;
    try {
        id = processing_hooks().allocate_id();
    } catch (const std::exception& e) {
        throw RuntimeError(std::string("recording id allocation failed: ") + e.what());
    }
    fs::path dir(rec_dir);
    while (!dir.empty() && dir.filename().empty()) dir = dir.parent_path();
    const fs::path target = dir.parent_path() / ("rec_" + id);
    std::error_code ec;
    if (fs::exists(target, ec)) throw RuntimeError("recording directory already exists: " + target.string());
    fs::rename(dir, target);
    detail::update_recording_meta(target.string(), "rec_id", id);
    say("rec_" + local + " is now rec_" + id + " — " + target.string());
    return target.string();
}

}  // namespace

Json process_recording(const std::string& rec_dir_in, const ProgressCallback& progress_cb,
                       const CancelCheck& cancel_check, std::string* final_dir) {
    const ProcessingHooks hooks = processing_hooks();
    auto report = [&](int pct) {
        if (!progress_cb) return;
        try {
            progress_cb(std::clamp(pct, 0, 100));
        } catch (...) {
        }
    };
    auto check = [&] { _check_cancelled(cancel_check); };

    {
        std::error_code ec;
        if (!fs::is_directory(rec_dir_in, ec)) {
            say("process_recording: dir missing — " + rec_dir_in);
            throw RuntimeError("recording directory missing: " + rec_dir_in);
        }
    }
    const std::string rec_dir = adopt_real_id(rec_dir_in);
    if (final_dir) *final_dir = rec_dir;

    // Read the recording: its meta.json, actions and the keyframes they give.
    Json meta = load_recording_meta(rec_dir);
    if (!meta.is_object()) throw TypeError("meta.json does not hold an object");
    const Json rec_id = has(meta, "rec_id") ? meta["rec_id"] : Json("?");
    const std::string rid = detail::id_text(rec_id);
    const Json n_frames = has(meta, "frame_count") ? meta["frame_count"] : Json(0);
    const Json n_actions = has(meta, "action_count") ? meta["action_count"] : Json(0);
    const double duration = float_or_zero(meta, "duration");
    Json actions = load_actions(rec_dir);
    const Json frame_records = has(meta, "frames") ? meta["frames"] : Json::array();
    const std::vector<long long> keyframe_ids = select_keyframe_ids(frame_records, actions);

    // Upload the keyframe images (the first fifth of the progress).
    check();
    report(1);
    const auto uploaded = _upload_keyframes_to_cloud(
        rec_dir, frame_records, keyframe_ids,
        [&](int done, int total) { report(static_cast<int>(double(done) / double(std::max(total, 1)) * 20.0)); },
        cancel_check);
    check();
    report(20);

    // Upload the narration, when the recording has a microphone track; a
    // failed upload only drops the narration.
    Json audio_meta = Json::object();
    if (has(meta, "audio") && meta["audio"].is_object() && !meta["audio"].empty()) audio_meta = meta["audio"];
    std::optional<std::string> audio_url;
    std::optional<Json> audio_transcript;
    if (!audio_meta.empty()) {
        std::string name = has(audio_meta, "path") && audio_meta["path"].is_string()
                               ? audio_meta["path"].get<std::string>()
                               : std::string();
        if (name.empty()) name = "audio.wav";
        const fs::path audio_path = fs::path(original_dir(rec_dir)) / name;
        std::error_code ec;
        if (fs::is_regular_file(audio_path, ec)) {
            try {
                audio_url = hooks.upload_audio_file(audio_path);
            } catch (const std::exception& e) {
                say("audio upload failed for rec_" + rid + ": " + e.what() + " — continuing without narration");
                audio_url.reset();
            }
        }
    }

    // The plain Frame/Action description and the image reference of every
    // keyframe ("#f_1", "#f_2", ... in keyframe order).
    std::string description = format_recording_description(frame_records, actions, keyframe_ids);
    const std::string plain_description = description;
    Json image_refs = Json::object();
    {
        std::unordered_map<long long, std::string> url_of(uploaded.begin(), uploaded.end());
        for (std::size_t n = 0; n < keyframe_ids.size(); ++n) {
            const auto it = url_of.find(keyframe_ids[n]);
            if (it == url_of.end())
                throw RuntimeError("keyframe " + std::to_string(keyframe_ids[n]) + " has no uploaded image");
            image_refs["#f_" + std::to_string(n + 1)] = it->second;
        }
    }

    // Annotate the description from the keyframe images; on failure the
    // plain description stays.
    if (!image_refs.empty()) {
        try {
            if (!hooks.annotate) throw RuntimeError("the annotation agent is not available");
            description = hooks.annotate(
                description, image_refs,
                [&](int done, int total) {
                    report(20 + static_cast<int>(double(done) / double(std::max(total, 1)) * 50.0));
                },
                cancel_check);
        } catch (const RecordingCancelled&) {
            throw;
        } catch (const std::exception& e) {
            say("annotation failed for rec_" + rid + ": " + e.what() +
                " — falling back to un-annotated description.");
            description = plain_description;
        }
    }
    check();
    report(70);

    // Transcribe the uploaded narration; a failed transcription counts as
    // no narration.
    if (audio_url && !audio_url->empty()) {
        try {
            const Json result = hooks.audio_transcribe(*audio_url, "auto");
            const Json err = has(result, "error") ? result["error"] : Json();
            if (!err.is_null() && utils::json_truthy(err)) {
                say("transcribe error for rec_" + rid + ": " + plain_text(err));
                audio_transcript = Json::array();
            } else {
                Json segs = has(result, "segments") && utils::json_truthy(result["segments"]) ? result["segments"]
                                                                                               : Json::array();
                if (!segs.is_array()) throw TypeError("transcription segments are not a list");
                audio_transcript = std::move(segs);
            }
        } catch (const std::exception& e) {
            say("transcribe call failed for rec_" + rid + ": " + e.what());
            audio_transcript = Json::array();
        }
    }

    // Narration segments join the actions in time order, and the description
    // is rebuilt with them, keeping the annotations made so far.
    if (audio_transcript && !audio_transcript->empty()) {
        for (const Json& seg : *audio_transcript) {
            if (!seg.is_object()) throw TypeError("transcription segment is not an object");
            auto time_of = [&](const char* key) {
                if (!seg.contains(key)) return 0.0;
                if (!seg[key].is_number()) throw TypeError(std::string("segment ") + key + " is not a number");
                return utils::round_half_even(seg[key].get<double>(), 3);
            };
            Json entry = Json::object();
            entry["type"] = "narration";
            entry["content"] = utils::trim(seg.contains("text") ? plain_text(seg["text"]) : std::string());
            entry["timestamp"] = time_of("start");
            entry["timestamp_end"] = time_of("end");
            actions.push_back(std::move(entry));
        }
        std::vector<Json> list(actions.begin(), actions.end());
        std::vector<std::pair<double, std::size_t>> order;
        for (std::size_t i = 0; i < list.size(); ++i) order.emplace_back(_action_sort_key(list[i]), i);
        std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        Json sorted = Json::array();
        for (const auto& o : order) sorted.push_back(std::move(list[o.second]));
        actions = std::move(sorted);
        const std::string with_narration = format_recording_description(frame_records, actions, keyframe_ids);
        description = merge_annotations(description, plain_description, with_narration);
    }
    check();
    report(76);

    // Summarise the description; on failure the summary stays empty.
    std::string summary;
    if (!utils::trim(description).empty()) {
        try {
            if (!hooks.summarize) throw RuntimeError("the summary agent is not available");
            summary = hooks.summarize(description);
        } catch (const RecordingCancelled&) {
            throw;
        } catch (const std::exception& e) {
            say("summarize failed for rec_" + rid + ": " + e.what() + " — summary will be empty.");
            summary.clear();
        }
    }
    check();
    report(78);

    // Ask the recording for its operation description; a failed question
    // leaves it empty.
    std::string operation_description;
    if (!image_refs.empty() && !utils::trim(description).empty()) {
        try {
            Json interim = Json::object();
            interim["rec_id"] = rec_id;
            interim["duration"] = duration;
            interim["description"] = description;
            interim["summary"] = summary;
            interim["image_refs"] = image_refs;
            interim["keyframe_ids"] = keyframe_ids;
            if (!hooks.ask) throw RuntimeError("the question-answering agent is not available");
            operation_description = hooks.ask(interim, OPERATION_DESCRIPTION_PROMPT, cancel_check);
        } catch (const RecordingCancelled&) {
            throw;
        } catch (const std::exception& e) {
            say("operation_description failed for rec_" + rid + ": " + e.what() +
                " — leaving operation_description empty.");
            operation_description.clear();
        }
    }
    check();
    report(95);

    // The processed record, stored on the back end or, when that fails, in
    // "processed/" beside the original.
    Json record = Json::object();
    record["rec_id"] = rec_id;
    record["duration"] = duration;
    record["keyframe_ids"] = keyframe_ids;
    record["description"] = description;
    record["summary"] = summary;
    record["operation_description"] = operation_description;
    record["image_refs"] = image_refs;
    if (!audio_meta.empty()) {
        Json audio = Json::object();
        audio["duration"] = float_or_zero(audio_meta, "duration");
        if (audio_url && !audio_url->empty()) audio["url"] = *audio_url;
        if (audio_transcript && !audio_transcript->empty()) audio["transcript"] = *audio_transcript;
        record["audio"] = std::move(audio);
    }
    const std::string description_md = format_recording_markdown(description, image_refs);

    // The user may have withdrawn the recording while the last stage ran:
    // nothing is stored then.
    check();
    try {
        Json copy = record;
        copy["description_md"] = description_md;
        const std::string vid = hooks.video_write(copy);
        if (vid.empty()) throw RuntimeError("video write returned empty vid");
        record["vid"] = vid;
        set_recording_vid(rec_dir, vid);
    } catch (const std::exception& e) {
        say("could not store video info on the backend for rec_" + rid + ": " + e.what() +
            " — writing local processed/meta.json as a fallback.");
        const fs::path out_dir = processed_dir(rec_dir);
        fs::create_directories(out_dir);
        if (auto r = utils::replace_file(out_dir / "meta.json", utils::dump_indented(record, 2)); !r)
            throw RuntimeError("cannot write " + (out_dir / "meta.json").string() + ": " + r.error);
        if (auto r = utils::replace_file(out_dir / "description.md", description_md); !r)
            throw RuntimeError("cannot write " + (out_dir / "description.md").string() + ": " + r.error);
        // Readers look at "vid" first: an older back-end record must not
        // hide this newer local one.
        clear_recording_vid(rec_dir);
    }

    report(99);
    say("processed rec_" + rid + " (" + plain_text(n_frames) + " frames → " + std::to_string(keyframe_ids.size()) +
        " keyframes, " + plain_text(n_actions) + " actions) — " + rec_dir);
    return record;
}

}  // namespace zephra::screen_record
