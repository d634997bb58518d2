// Stand-ins of the detached process starts the update hand-over uses on
// Windows and macOS; they record what they were asked. (The registry is in
// win_startup_standins.cpp.)

#include <mutex>
#include <utility>

#include "app/platform/mac/mac_api.h"
#include "app/platform/win/win_api.h"

#if !defined(_WIN32)
namespace zephra::platform::win_api {

namespace {
std::mutex g_mutex;
std::vector<StartedProcess> g_started;
std::string g_fail_start;
}  // namespace

bool create_detached_process(const std::string& program, const std::vector<std::string>& args,
                             std::uint32_t creation_flags, const std::string& working_dir, std::string* error) {
    std::lock_guard lock(g_mutex);
    if (!g_fail_start.empty()) {
        *error = std::exchange(g_fail_start, {});
        return false;
    }
    g_started.push_back({program, args, creation_flags, working_dir});
    return true;
}

std::vector<StartedProcess> standin_started_processes() {
    std::lock_guard lock(g_mutex);
    return std::exchange(g_started, {});
}

void standin_fail_next_start(const std::string& error) {
    std::lock_guard lock(g_mutex);
    g_fail_start = error;
}

}  // namespace zephra::platform::win_api
#endif

#if !defined(__APPLE__)
namespace zephra::platform::mac_api {

namespace {
std::mutex g_spawn_mutex;
std::vector<std::vector<std::string>> g_spawned;
std::string g_fail_spawn;
}  // namespace

bool spawn_detached(const std::string& program, const std::vector<std::string>& args, std::string* error) {
    std::lock_guard lock(g_spawn_mutex);
    if (!g_fail_spawn.empty()) {
        *error = std::exchange(g_fail_spawn, {});
        return false;
    }
    std::vector<std::string> call{program};
    call.insert(call.end(), args.begin(), args.end());
    g_spawned.push_back(std::move(call));
    return true;
}

std::vector<std::vector<std::string>> standin_spawned() {
    std::lock_guard lock(g_spawn_mutex);
    return std::exchange(g_spawned, {});
}

void standin_fail_next_spawn(const std::string& error) {
    std::lock_guard lock(g_spawn_mutex);
    g_fail_spawn = error;
}

}  // namespace zephra::platform::mac_api
#endif
