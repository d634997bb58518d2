// After capture: the processing pipeline and the storing of the processed
// record (the keyframe upload is in keyframe_upload.cpp).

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
#include "app/utils/private_files.h"
#include "app/utils/atomic_file.h"
#include "app/utils/error_kind.h"
#include "app/utils/numfmt.h"
#include "app/utils/text.h"

#include <algorithm>
#include <optional>
#include <unordered_map>

namespace fs = std::filesystem;

namespace zephra::screen_record {

using detail::has;
using detail::to_float;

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

}  // namespace

ProcessingHooks& processing_hooks() {
    static ProcessingHooks h = default_processing_hooks();
    return h;
}

void reset_processing_hooks() { processing_hooks() = default_processing_hooks(); }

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

// One run of the pipeline over a recording directory: each stage reads what
// the ones before it left in the members.
class Processing {
public:
    Processing(std::string rec_dir, const ProgressCallback& progress_cb, const CancelCheck& cancel_check)
        : hooks_(processing_hooks()), progress_cb_(progress_cb), cancel_check_(cancel_check),
          rec_dir_(std::move(rec_dir)) {}

    Json run();

private:
    void _report(int pct) const;
    void _check() const { _check_cancelled(cancel_check_); }
    void _read_recording();
    void _upload_keyframes();
    void _upload_narration();
    void _describe_keyframes();
    void _annotate();
    void _transcribe_narration();
    void _merge_narration();
    void _summarize();
    void _ask_operation_description();
    Json _processed_record() const;
    void _store(Json& record, const std::string& description_md) const;

    const ProcessingHooks hooks_;
    const ProgressCallback& progress_cb_;
    const CancelCheck& cancel_check_;
    const std::string rec_dir_;

    // Read from the recording.
    Json rec_id_;
    std::string rid_;
    Json n_frames_;
    Json n_actions_;
    double duration_ = 0.0;
    Json actions_;
    Json frame_records_;
    std::vector<long long> keyframe_ids_;
    Json audio_meta_ = Json::object();

    // Built by the stages.
    std::vector<std::pair<long long, std::string>> uploaded_;
    std::optional<std::string> audio_url_;
    std::optional<Json> audio_transcript_;
    std::string description_;
    std::string plain_description_;
    Json image_refs_ = Json::object();
    std::string summary_;
    std::string operation_description_;
};

Json Processing::run() {
    _read_recording();
    _check();
    _report(1);
    _upload_keyframes();
    _check();
    _report(20);
    _upload_narration();
    _describe_keyframes();
    _annotate();
    _check();
    _report(70);
    _transcribe_narration();
    _merge_narration();
    _check();
    _report(76);
    _summarize();
    _check();
    _report(78);
    _ask_operation_description();
    _check();
    _report(95);

    Json record = _processed_record();
    const std::string description_md = format_recording_markdown(description_, image_refs_);
    // The user may have withdrawn the recording while the last stage ran:
    // nothing is stored then.
    _check();
    _store(record, description_md);

    _report(99);
    say("processed rec_" + rid_ + " (" + plain_text(n_frames_) + " frames → " +
        std::to_string(keyframe_ids_.size()) + " keyframes, " + plain_text(n_actions_) + " actions) — " + rec_dir_);
    return record;
}

void Processing::_report(int pct) const {
    if (!progress_cb_) return;
    try {
        progress_cb_(std::clamp(pct, 0, 100));
    } catch (...) {
        // A failing progress display does not stop processing.
    }
}

// The recording's meta.json, its actions and the keyframes they give.
void Processing::_read_recording() {
    const Json meta = load_recording_meta(rec_dir_);
    if (!meta.is_object()) throw TypeError("meta.json does not hold an object");
    rec_id_ = has(meta, "rec_id") ? meta["rec_id"] : Json("?");
    rid_ = detail::id_text(rec_id_);
    n_frames_ = has(meta, "frame_count") ? meta["frame_count"] : Json(0);
    n_actions_ = has(meta, "action_count") ? meta["action_count"] : Json(0);
    duration_ = float_or_zero(meta, "duration");
    actions_ = load_actions(rec_dir_);
    frame_records_ = has(meta, "frames") ? meta["frames"] : Json::array();
    keyframe_ids_ = select_keyframe_ids(frame_records_, actions_);
    if (has(meta, "audio") && meta["audio"].is_object() && !meta["audio"].empty()) audio_meta_ = meta["audio"];
}

// The keyframe images: the first fifth of the progress.
void Processing::_upload_keyframes() {
    uploaded_ = _upload_keyframes_to_cloud(
        rec_dir_, frame_records_, keyframe_ids_,
        [&](int done, int total) { _report(static_cast<int>(double(done) / double(std::max(total, 1)) * 20.0)); },
        cancel_check_);
}

// The narration, when the recording has a microphone track; a failed upload
// only drops the narration.
void Processing::_upload_narration() {
    if (audio_meta_.empty()) return;
    std::string name = has(audio_meta_, "path") && audio_meta_["path"].is_string()
                           ? audio_meta_["path"].get<std::string>()
                           : std::string();
    if (name.empty()) name = "audio.wav";
    const fs::path audio_path = fs::path(original_dir(rec_dir_)) / name;
    std::error_code ec;
    if (!fs::is_regular_file(audio_path, ec)) return;
    try {
        audio_url_ = hooks_.upload_audio_file(audio_path);
    } catch (const std::exception& e) {
        say("audio upload failed for rec_" + rid_ + ": " + e.what() + " — continuing without narration");
        audio_url_.reset();
    }
}

// The plain Frame/Action description and the image reference of every
// keyframe ("#f_1", "#f_2", ... in keyframe order).
void Processing::_describe_keyframes() {
    description_ = format_recording_description(frame_records_, actions_, keyframe_ids_);
    plain_description_ = description_;
    const std::unordered_map<long long, std::string> url_of(uploaded_.begin(), uploaded_.end());
    for (std::size_t n = 0; n < keyframe_ids_.size(); ++n) {
        const auto it = url_of.find(keyframe_ids_[n]);
        if (it == url_of.end())
            throw RuntimeError("keyframe " + std::to_string(keyframe_ids_[n]) + " has no uploaded image");
        image_refs_["#f_" + std::to_string(n + 1)] = it->second;
    }
}

// The description annotated from the keyframe images; on failure the plain
// description stays.
void Processing::_annotate() {
    if (image_refs_.empty()) return;
    try {
        if (!hooks_.annotate) throw RuntimeError("the annotation agent is not available");
        description_ = hooks_.annotate(
            description_, image_refs_,
            [&](int done, int total) {
                _report(20 + static_cast<int>(double(done) / double(std::max(total, 1)) * 50.0));
            },
            cancel_check_);
    } catch (const RecordingCancelled&) {
        throw;
    } catch (const std::exception& e) {
        say("annotation failed for rec_" + rid_ + ": " + e.what() + " — falling back to un-annotated description.");
        description_ = plain_description_;
    }
}

// The uploaded narration transcribed; a failed transcription counts as no
// narration.
void Processing::_transcribe_narration() {
    if (!audio_url_ || audio_url_->empty()) return;
    try {
        const Json result = hooks_.audio_transcribe(*audio_url_, "auto");
        const Json err = has(result, "error") ? result["error"] : Json();
        if (!err.is_null() && utils::json_truthy(err)) {
            say("transcribe error for rec_" + rid_ + ": " + plain_text(err));
            audio_transcript_ = Json::array();
        } else {
            Json segs = has(result, "segments") && utils::json_truthy(result["segments"]) ? result["segments"]
                                                                                           : Json::array();
            if (!segs.is_array()) throw TypeError("transcription segments are not a list");
            audio_transcript_ = std::move(segs);
        }
    } catch (const std::exception& e) {
        say("transcribe call failed for rec_" + rid_ + ": " + e.what());
        audio_transcript_ = Json::array();
    }
}

// Narration segments join the actions in time order, and the description is
// rebuilt with them, keeping the annotations made so far.
void Processing::_merge_narration() {
    if (!audio_transcript_ || audio_transcript_->empty()) return;
    for (const Json& seg : *audio_transcript_) {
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
        actions_.push_back(std::move(entry));
    }
    std::vector<Json> list(actions_.begin(), actions_.end());
    std::vector<std::pair<double, std::size_t>> order;
    for (std::size_t i = 0; i < list.size(); ++i) order.emplace_back(_action_sort_key(list[i]), i);
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    Json sorted = Json::array();
    for (const auto& o : order) sorted.push_back(std::move(list[o.second]));
    actions_ = std::move(sorted);
    const std::string with_narration = format_recording_description(frame_records_, actions_, keyframe_ids_);
    description_ = merge_annotations(description_, plain_description_, with_narration);
}

// The summary of the description; on failure it stays empty.
void Processing::_summarize() {
    if (utils::trim(description_).empty()) return;
    try {
        if (!hooks_.summarize) throw RuntimeError("the summary agent is not available");
        summary_ = hooks_.summarize(description_);
    } catch (const RecordingCancelled&) {
        throw;
    } catch (const std::exception& e) {
        say("summarize failed for rec_" + rid_ + ": " + e.what() + " — summary will be empty.");
        summary_.clear();
    }
}

// The recording asked for its operation description; a failed question
// leaves it empty.
void Processing::_ask_operation_description() {
    if (image_refs_.empty() || utils::trim(description_).empty()) return;
    try {
        Json interim = Json::object();
        interim["rec_id"] = rec_id_;
        interim["duration"] = duration_;
        interim["description"] = description_;
        interim["summary"] = summary_;
        interim["image_refs"] = image_refs_;
        interim["keyframe_ids"] = keyframe_ids_;
        if (!hooks_.ask) throw RuntimeError("the question-answering agent is not available");
        operation_description_ = hooks_.ask(interim, OPERATION_DESCRIPTION_PROMPT, cancel_check_);
    } catch (const RecordingCancelled&) {
        throw;
    } catch (const std::exception& e) {
        say("operation_description failed for rec_" + rid_ + ": " + e.what() +
            " — leaving operation_description empty.");
        operation_description_.clear();
    }
}

Json Processing::_processed_record() const {
    Json record = Json::object();
    record["rec_id"] = rec_id_;
    record["duration"] = duration_;
    record["keyframe_ids"] = keyframe_ids_;
    record["description"] = description_;
    record["summary"] = summary_;
    record["operation_description"] = operation_description_;
    record["image_refs"] = image_refs_;
    if (!audio_meta_.empty()) {
        Json audio = Json::object();
        audio["duration"] = float_or_zero(audio_meta_, "duration");
        if (audio_url_ && !audio_url_->empty()) audio["url"] = *audio_url_;
        if (audio_transcript_ && !audio_transcript_->empty()) audio["transcript"] = *audio_transcript_;
        record["audio"] = std::move(audio);
    }
    return record;
}

// The processed record stored on the back end or, when that fails, in
// "processed/" beside the original.
void Processing::_store(Json& record, const std::string& description_md) const {
    try {
        Json copy = record;
        copy["description_md"] = description_md;
        const std::string vid = hooks_.video_write(copy);
        if (vid.empty()) throw RuntimeError("video write returned empty vid");
        record["vid"] = vid;
        set_recording_vid(rec_dir_, vid);
    } catch (const std::exception& e) {
        say("could not store video info on the backend for rec_" + rid_ + ": " + e.what() +
            " — writing local processed/meta.json as a fallback.");
        const fs::path out_dir = processed_dir(rec_dir_);
        utils::create_folders(out_dir);
        if (auto r = utils::replace_file(out_dir / "meta.json", utils::dump_indented(record, 2)); !r)
            throw RuntimeError("cannot write " + (out_dir / "meta.json").string() + ": " + r.error);
        if (auto r = utils::replace_file(out_dir / "description.md", description_md); !r)
            throw RuntimeError("cannot write " + (out_dir / "description.md").string() + ": " + r.error);
        // Readers look at "vid" first: an older back-end record must not
        // hide this newer local one.
        clear_recording_vid(rec_dir_);
    }
}

}  // namespace

Json process_recording(const std::string& rec_dir_in, const ProgressCallback& progress_cb,
                       const CancelCheck& cancel_check, std::string* final_dir) {
    std::error_code ec;
    if (!fs::is_directory(rec_dir_in, ec)) {
        say("process_recording: dir missing — " + rec_dir_in);
        throw RuntimeError("recording directory missing: " + rec_dir_in);
    }
    std::string rec_dir = adopt_real_id(rec_dir_in);
    if (final_dir) *final_dir = rec_dir;
    return Processing(std::move(rec_dir), progress_cb, cancel_check).run();
}

}  // namespace zephra::screen_record
