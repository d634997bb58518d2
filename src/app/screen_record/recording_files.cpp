// The recording directory: writing "original/" at stop and reading it back.

#include "app/screen_record/recording_files.h"
#include "app/screen_record/recorder_p.h"
#include "app/utils/private_files.h"
#include "app/utils/atomic_file.h"
#include "app/utils/error_kind.h"
#include "app/utils/file_read.h"
#include "app/utils/json_parse.h"
#include "app/utils/numfmt.h"
#include "app/utils/text.h"
#include "app/utils/time_text.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace zephra::screen_record {

namespace {

// A frame file, the user's alone when it lies in the data root, and never
// written through a link someone left at its name.
void write_bytes(const fs::path& path, const void* data, std::size_t size) {
    std::string why;
    const int fd = utils::open_own_file(path, O_WRONLY | O_CREAT | O_TRUNC, why);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot write " + path.string() + ": " + why);
    const char* bytes = static_cast<const char*>(data);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, bytes + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int err = n < 0 ? errno : EIO;
            ::close(fd);
            throw std::system_error(err, std::generic_category(), "cannot write " + path.string());
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) throw std::system_error(errno, std::generic_category(), "cannot write " + path.string());
}

// JSON files are replaced in one step: a reader (the preview, the
// understanding code) sees the old file or the new one, never half of it.
void write_json(const fs::path& path, const Json& value) {
    const auto r = utils::replace_file(path, utils::dump_indented(value, 2));
    if (!r) throw std::runtime_error("cannot write " + path.string() + ": " + r.error);
}

std::string started_at_now() {
    const auto now = std::chrono::system_clock::now();
    std::string text = utils::time_text(now, "%Y-%m-%dT%H:%M:%S", utils::TimeZone::local);
    const std::string micro = utils::second_fraction(now, 6);
    if (micro != "000000") text += "." + micro;
    return text;
}

bool regular_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// The text of a JSON file: nullopt when missing; throws when it cannot be
// read or is not UTF-8.
std::optional<std::string> read_text(const fs::path& path, bool io_errors_are_missing) {
    if (!regular_file(path)) return std::nullopt;
    utils::FileRead r = utils::read_whole_file(path);
    if (r.missing()) return std::nullopt;
    if (!r.ok()) {
        if (io_errors_are_missing) return std::nullopt;
        throw std::system_error(r.error_number ? r.error_number : EIO, std::generic_category(),
                                "cannot read " + path.string());
    }
    if (!utils::is_valid_utf8(r.bytes)) throw ValueError("'utf-8' codec can't decode " + path.string());
    return std::move(r.bytes);
}

// Parsed JSON, or nullopt for a syntax error. A byte-order mark is no JSON.
std::optional<Json> parse_json(const std::string& text) {
    if (text.rfind("\xEF\xBB\xBF", 0) == 0) return std::nullopt;
    try {
        return utils::parse_json_limited(text);
    } catch (const Json::parse_error&) {
        return std::nullopt;
    }
}

fs::path meta_path(const std::string& rec_dir) { return fs::path(original_dir(rec_dir)) / "meta.json"; }

}  // namespace

std::string save_recording(const std::vector<FrameTuple>& frames, const Json& actions, double duration, int fps,
                           const std::string& rec_id, const std::optional<std::string>& base_dir,
                           const std::optional<AudioResult>& audio_result) {
    if (rec_id.empty()) throw ValueError("a recording without an id cannot be saved");
    if (!actions.is_array()) throw TypeError("actions must be a list");
    const std::string rec_dir = recording_dir(rec_id, base_dir);
    const fs::path orig = original_dir(rec_dir);
    const fs::path frames_dir = orig / "frames";
    utils::create_folders(frames_dir);

    Json records = Json::array();
    for (const FrameTuple& f : frames) {
        if (!f.jpeg) continue;  // an entry without bytes writes nothing
        write_bytes(frames_dir / frame_file_name(f.number), f.jpeg->data(), f.jpeg->size());
        Json rec = Json::object();
        rec["id"] = f.number;
        rec["timestamp"] = utils::round_half_even(f.time, 3);
        rec["mouse"] = Json::array({utils::round_half_even(f.pointer.first, 4),
                                    utils::round_half_even(f.pointer.second, 4)});
        records.push_back(std::move(rec));
    }
    write_json(orig / "actions.json", actions);

    Json meta = Json::object();
    meta["rec_id"] = rec_id;
    meta["started_at"] = started_at_now();
    meta["duration"] = utils::round_half_even(duration, 3);
    meta["fps"] = fps;
    meta["frame_count"] = frames.size();
    meta["action_count"] = actions.size();
    meta["frames"] = std::move(records);
    if (audio_result && audio_result->wav_path && !audio_result->wav_path->empty() &&
        (!audio_result->error || audio_result->error->empty())) {
        Json audio = Json::object();
        audio["path"] = fs::path(*audio_result->wav_path).filename().string();
        audio["sample_rate"] = audio_result->sample_rate;
        audio["channels"] = audio_result->channels;
        audio["duration"] = utils::round_half_even(audio_result->duration, 3);
        meta["audio"] = std::move(audio);
    }
    write_json(orig / "meta.json", meta);  // last: its presence means the save is whole
    return rec_dir;
}

Json load_recording_meta(const std::string& rec_dir) {
    const auto text = read_text(meta_path(rec_dir), false);
    if (!text) return Json::object();
    auto parsed = parse_json(*text);
    if (!parsed) return Json::object();
    if (parsed->is_null()) return Json();
    if (!parsed->is_object()) throw TypeError("meta.json does not hold an object: " + meta_path(rec_dir).string());
    return std::move(*parsed);
}

namespace {

// Reads meta.json for a rewrite: an empty object when missing; fails when
// the file exists but is no readable object.
Json meta_for_rewrite(const std::string& rec_dir) {
    const auto text = read_text(meta_path(rec_dir), false);
    if (!text) return Json::object();
    auto parsed = parse_json(*text);
    if (!parsed) throw ValueError("meta.json is not valid JSON: " + meta_path(rec_dir).string());
    if (!parsed->is_object()) throw TypeError("meta.json does not hold an object: " + meta_path(rec_dir).string());
    return std::move(*parsed);
}

}  // namespace

void detail::update_recording_meta(const std::string& rec_dir, const std::string& key, const Json& value) {
    Json meta = meta_for_rewrite(rec_dir);
    meta[key] = value;  // replaced in place, or appended last
    utils::create_folders(original_dir(rec_dir));
    write_json(meta_path(rec_dir), meta);
}

void set_recording_vid(const std::string& rec_dir, const std::string& vid) {
    detail::update_recording_meta(rec_dir, "vid", vid);
}

bool clear_recording_vid(const std::string& rec_dir) {
    try {
        Json meta = meta_for_rewrite(rec_dir);
        if (!meta.contains("vid")) return false;
        meta.erase("vid");
        write_json(meta_path(rec_dir), meta);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

std::vector<std::string> list_frames(const std::string& rec_dir) {
    const fs::path dir = fs::path(original_dir(rec_dir)) / "frames";
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return {};
    struct Entry {
        bool numbered;
        long long number;
        std::string name;
    };
    std::vector<Entry> kept;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        std::string lower = name;
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : char(c); });
        auto ends = [&](std::string_view s) { return lower.size() >= s.size() && lower.ends_with(s); };
        if (!ends(".jpg") && !ends(".jpeg") && !ends(".png")) continue;
        Entry e{false, 0, name};
        const auto at = name.find("frame_");
        if (at != std::string::npos) {
            std::size_t i = at + 6, j = i;
            while (j < name.size() && name[j] >= '0' && name[j] <= '9' && j - i < 18) ++j;
            if (j > i) e = Entry{true, std::stoll(name.substr(i, j - i)), name};
        }
        kept.push_back(std::move(e));
    }
    std::sort(kept.begin(), kept.end(), [](const Entry& a, const Entry& b) {
        if (a.numbered != b.numbered) return a.numbered;  // odd names last
        if (a.number != b.number) return a.number < b.number;
        return a.name < b.name;
    });
    std::vector<std::string> out;
    out.reserve(kept.size());
    for (const Entry& e : kept) out.push_back((dir / e.name).string());
    return out;
}

Json load_actions(const std::string& rec_dir) {
    const auto text = read_text(fs::path(original_dir(rec_dir)) / "actions.json", true);
    if (!text) return Json::array();
    auto parsed = parse_json(*text);
    if (!parsed || !parsed->is_array()) return Json::array();
    return std::move(*parsed);
}

}  // namespace zephra::screen_record
