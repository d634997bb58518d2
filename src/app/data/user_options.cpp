#include "app/data/user_options.h"
#include "app/data/user_options_p.h"
#include "app/utils/private_files.h"
#include "app/utils/json_parse.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

#include <sys/stat.h>

#include <zephra/build_config.h>

#include "app/data/paths.h"
#include "app/data/task_models.h"
#include "app/diag/console.h"
#include "app/diag/span_clock.h"
#include "app/utils/atomic_file.h"
#include "app/utils/file_read.h"
#include "app/utils/text.h"

namespace fs = std::filesystem;

namespace zephra::user_options {

namespace {

std::mutex& override_mutex() {
    static std::mutex m;
    return m;
}
fs::path& override_path() {
    static fs::path p;
    return p;
}

std::string& developer_secret() {
    static std::string s = build::kDeveloperCode;
    return s;
}

// -1 unknown, 0 off, 1 on.
std::atomic<int>& developer_mode_cache() {
    static std::atomic<int> c{-1};
    return c;
}

enum class ReadState { Missing, Unusable, Parsed };

struct ReadOutcome {
    ReadState state = ReadState::Missing;
    Json value;
    std::string error;
};

// Reads and parses the whole file. Missing and unusable are told apart so
// that a writer never replaces a file it could not understand.
ReadOutcome read_file(const fs::path& file) {
    ReadOutcome out;
    utils::FileRead read = utils::read_whole_file(file, MAX_SETTINGS_FILE_BYTES);
    if (!read.ok()) {
        out.state = read.missing() ? ReadState::Missing : ReadState::Unusable;
        out.error = read.error;
        return out;
    }
    const std::string& bytes = read.bytes;
    out.state = ReadState::Unusable;
    if (!utils::is_valid_utf8(bytes)) {
        out.error = "not valid UTF-8";
        return out;
    }
    // A byte-order mark is not part of a JSON text.
    if (bytes.rfind("\xEF\xBB\xBF", 0) == 0) {
        out.error = "not valid JSON (byte-order mark)";
        return out;
    }
    try {
        out.value = utils::parse_json_limited(bytes);
    } catch (const Json::exception& e) {
        out.error = std::string("not valid JSON: ") + e.what();
        return out;
    }
    out.state = ReadState::Parsed;
    return out;
}

// What identifies one version of the file on disk: a replacement is a new
// inode, an edit in place changes the size or the modification time.
struct FileStamp {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = -1;
    timespec mtime{};
    timespec ctime{};
    bool operator==(const FileStamp& o) const {
        return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
               mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
    }
};

std::optional<FileStamp> stamp_of(const fs::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return std::nullopt;
    return FileStamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

// The settings object of the last read, kept until the file changes on disk:
// getters are called often and the file is parsed only when it changed.
struct ReadCache {
    std::mutex mutex;
    fs::path file;
    std::optional<FileStamp> stamp;
    std::shared_ptr<const Json> value;
    std::string reported;  // the last problem printed, so it is printed once
    std::size_t reads = 0;
};

ReadCache& read_cache() {
    static ReadCache c;
    return c;
}

std::shared_ptr<const Json> cached_object(const fs::path& file) {
    ReadCache& c = read_cache();
    const std::optional<FileStamp> before = stamp_of(file);
    {
        std::lock_guard lock(c.mutex);
        if (c.value && c.file == file && before && c.stamp == before) return c.value;
    }
    ReadOutcome r = read_file(file);
    {
        std::lock_guard lock(c.mutex);
        ++c.reads;
    }
    auto value = std::make_shared<const Json>(r.state == ReadState::Parsed && r.value.is_object() ? std::move(r.value)
                                                                                                   : Json::object());
    std::lock_guard lock(c.mutex);
    const std::string problem = r.state == ReadState::Unusable ? r.error : std::string();
    if (!problem.empty() && (problem != c.reported || c.file != file))
        diag::console_line("[settings] '" + file.string() + "' not used (" + problem +
                           "); defaults apply and the file is left as it is");
    c.reported = problem;
    // The stamp taken before reading: a change made meanwhile is read again
    // at the next call.
    c.file = file;
    c.stamp = before;
    c.value = value;
    return value;
}

}  // namespace

void set_settings_file_override(const fs::path& path) {
    std::lock_guard<std::mutex> lock(override_mutex());
    override_path() = path;
}

fs::path settings_file() {
    {
        std::lock_guard<std::mutex> lock(override_mutex());
        if (!override_path().empty()) return override_path();
    }
    return paths::SETTINGS_FILE();
}

Json read_all_from(const fs::path& file) { return *cached_object(file); }

SaveResult set_value_in(const fs::path& file, std::string_view key, const Json& value) {
    SaveResult result;
    ReadOutcome r = read_file(file);
    if (r.state == ReadState::Unusable) {
        result.error = "settings file '" + file.string() + "' cannot be read, left untouched: " + r.error;
        return result;
    }
    Json obj = (r.state == ReadState::Parsed && r.value.is_object()) ? std::move(r.value) : Json::object();
    obj[std::string(key)] = value;

    std::error_code ec;
    if (file.has_parent_path()) {
        utils::create_folders(file.parent_path(), ec);
        if (ec) {
            result.error = "cannot create folder '" + file.parent_path().string() + "': " + ec.message();
            return result;
        }
    }
    const utils::WriteResult w = utils::replace_file(file, utils::dump_indented(obj, 2));
    if (!w) {
        result.error = "cannot write '" + file.string() + "': " + w.error;
        return result;
    }
    result.ok = true;
    return result;
}

Json read_all() { return read_all_from(settings_file()); }

Json get(std::string_view key, const Json& default_value) {
    const std::shared_ptr<const Json> all = cached_object(settings_file());
    const auto it = all->find(std::string(key));
    if (it == all->end()) return default_value;
    return *it;
}

SaveResult set_value(std::string_view key, const Json& value) {
    return set_value_in(settings_file(), key, value);
}

std::string get_job_runner_model() {
    const Json v = get(JOB_RUNNER_MODEL_KEY);
    if (v.is_string()) {
        const auto& s = v.get_ref<const std::string&>();
        if (task_models::job_runner_model_is_valid(s)) return task_models::normalize_job_runner_model(s);
    }
    return std::string(task_models::PRO_MODEL_ID);
}

SaveResult set_job_runner_model(std::string_view model) {
    if (!task_models::job_runner_model_is_valid(model)) {
        SaveResult r;
        r.error = "not a task model id that can be chosen: '" + std::string(model) + "'";
        return r;
    }
    return set_value(JOB_RUNNER_MODEL_KEY, task_models::normalize_job_runner_model(model));
}

bool get_streamer_mode() { return utils::json_truthy(get(STREAMER_MODE_KEY, false)); }

SaveResult set_streamer_mode(bool value) { return set_value(STREAMER_MODE_KEY, value); }

bool get_assistant_markdown_enabled() {
    return utils::json_truthy(get(ASSISTANT_MARKDOWN_ENABLED_KEY, true));
}

SaveResult set_assistant_markdown_enabled(bool value) {
    return set_value(ASSISTANT_MARKDOWN_ENABLED_KEY, value);
}

std::string get_developer_code() {
    const Json v = get(DEVELOPER_CODE_KEY, "");
    return v.is_string() ? v.get<std::string>() : std::string();
}

namespace {
bool matches_secret(const std::string& trimmed_code) {
    const std::string& secret = developer_secret();
    // A build without an access code has no developer mode: an empty stored
    // code must not unlock it.
    return !secret.empty() && trimmed_code == secret;
}
}  // namespace

bool set_developer_code(std::string_view code, SaveResult* saved) {
    const std::string trimmed = utils::trim(code);
    SaveResult r = set_value(DEVELOPER_CODE_KEY, trimmed);
    if (saved) *saved = std::move(r);
    return matches_secret(trimmed);
}

bool is_developer_mode() {
    const int cached = developer_mode_cache().load();
    if (cached >= 0) return cached == 1;
    const bool on = matches_secret(utils::trim(get_developer_code()));
    developer_mode_cache().store(on ? 1 : 0);
    return on;
}

std::size_t settings_reads_for_tests() {
    std::lock_guard lock(read_cache().mutex);
    return read_cache().reads;
}

void reset_developer_mode_cache_for_tests() { developer_mode_cache().store(-1); }

void set_developer_secret_for_tests(std::string_view secret) { developer_secret() = std::string(secret); }

namespace {

// The timing log (diag/, below this module) learns developer mode and the
// account's "logs" folder from here. The core is one shared library, so this
// runs when it loads, before any turn can start a timing session.
[[maybe_unused]] const bool span_clock_settings_installed = [] {
    set_span_clock_settings({[] { return is_developer_mode(); }, [] { return paths::user_data_dir() / "logs"; }});
    return true;
}();

}  // namespace

}  // namespace zephra::user_options
