#include "app/data/recordings.h"

#include "app/data/paths.h"

#include <filesystem>
#include <mutex>

namespace zephra::recordings {

namespace {
std::mutex& dir_mutex() {
    static std::mutex m;
    return m;
}
std::optional<std::string>& dir_override() {
    static std::optional<std::string> d;
    return d;
}
}  // namespace

std::optional<std::string> RECORDINGS_DIR() {
    std::lock_guard lock(dir_mutex());
    return dir_override();
}

void set_RECORDINGS_DIR(std::optional<std::string> dir) {
    std::lock_guard lock(dir_mutex());
    dir_override() = std::move(dir);
}

std::string recording_dir(const std::string& rec_id, const std::optional<std::string>& base) {
    std::filesystem::path root;
    if (base && !base->empty()) {
        root = *base;
    } else if (auto o = RECORDINGS_DIR()) {
        root = *o;
    } else {
        root = paths::recordings_dir();
    }
    return (root / ("rec_" + rec_id)).string();
}

std::string original_dir(const std::string& rec_dir) {
    return (std::filesystem::path(rec_dir) / "original").string();
}

void _check_cancelled(const CancelCheck& cancel_check) {
    if (!cancel_check) return;
    bool cancelled = false;
    try {
        cancelled = cancel_check();
    } catch (const RecordingCancelled&) {
        throw;
    } catch (...) {
        // The query is the caller's (a flag read, a call into the window): a
        // failing query never stops processing.
        return;
    }
    if (cancelled) throw RecordingCancelled();
}

}  // namespace zephra::recordings
