#include "app/screen_record/state.h"

#include "app/data/paths.h"
#include "app/backend/cloud_calls.h"

#include <filesystem>
#include <mutex>

namespace zephra::screen_record {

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

std::string allocate_recording_id() { return backend::recording_allocate_id(); }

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

}  // namespace zephra::screen_record
