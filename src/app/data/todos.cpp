#include "app/data/todos.h"

#include <mutex>

#include "app/data/paths.h"

namespace zephra::todos {

namespace {

struct Overrides {
    std::mutex mutex;
    std::filesystem::path todos_dir;
    std::filesystem::path legacy_file;
};

Overrides& overrides() {
    static Overrides o;
    return o;
}

}  // namespace

void set_todos_dir(const std::filesystem::path& dir) {
    std::lock_guard lock(overrides().mutex);
    overrides().todos_dir = dir;
}

void set_legacy_todo_file(const std::filesystem::path& file) {
    std::lock_guard lock(overrides().mutex);
    overrides().legacy_file = file;
}

std::filesystem::path todos_path(const std::optional<std::string>& conv_id) {
    std::filesystem::path dir, legacy;
    {
        std::lock_guard lock(overrides().mutex);
        dir = overrides().todos_dir;
        legacy = overrides().legacy_file;
    }
    if (conv_id && !conv_id->empty()) {
        if (dir.empty()) dir = paths::todos_dir();
        return dir / (*conv_id + ".json");
    }
    return legacy.empty() ? paths::legacy_todos_file() : legacy;
}

}  // namespace zephra::todos
