#include "app/data/user_options.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

#include <fcntl.h>
#include <unistd.h>

#include <zephra/build_config.h>

#include "app/agents/model_ids.h"
#include "app/data/paths.h"
#include "app/utils/atomic_file.h"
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
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        out.state = (errno == ENOENT || errno == ENOTDIR) ? ReadState::Missing : ReadState::Unusable;
        out.error = std::strerror(errno);
        return out;
    }
    std::string bytes;
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            out.state = ReadState::Unusable;
            out.error = std::strerror(errno);
            ::close(fd);
            return out;
        }
        bytes.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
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
        out.value = Json::parse(bytes);
    } catch (const Json::exception& e) {
        out.error = std::string("not valid JSON: ") + e.what();
        return out;
    }
    out.state = ReadState::Parsed;
    return out;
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

Json read_all_from(const fs::path& file) {
    ReadOutcome r = read_file(file);
    if (r.state == ReadState::Parsed && r.value.is_object()) return std::move(r.value);
    return Json::object();
}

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
        fs::create_directories(file.parent_path(), ec);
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
    const Json all = read_all();
    const auto it = all.find(std::string(key));
    if (it == all.end()) return default_value;
    return *it;
}

SaveResult set_value(std::string_view key, const Json& value) {
    return set_value_in(settings_file(), key, value);
}

std::string get_job_runner_model() {
    const Json v = get(JOB_RUNNER_MODEL_KEY);
    if (v.is_string()) {
        const auto& s = v.get_ref<const std::string&>();
        if (agents::job_runner_model_is_valid(s)) return agents::normalize_job_runner_model(s);
    }
    return std::string(agents::PRO_MODEL_ID);
}

SaveResult set_job_runner_model(std::string_view model) {
    if (!agents::job_runner_model_is_valid(model)) {
        SaveResult r;
        r.error = "not a task model id that can be chosen: '" + std::string(model) + "'";
        return r;
    }
    return set_value(JOB_RUNNER_MODEL_KEY, agents::normalize_job_runner_model(model));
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

void reset_developer_mode_cache_for_tests() { developer_mode_cache().store(-1); }

void set_developer_secret_for_tests(std::string_view secret) { developer_secret() = std::string(secret); }

}  // namespace zephra::user_options
