// Recording stand-ins of the registry, environment, shell and window-icon
// calls start-up makes on Windows, for systems without them: registry values
// are rows of a table, the environment is this process's own, every call is
// recorded and failures are scripted.

#include "app/platform/win/win_api.h"

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <tuple>
#include <utility>

#if !defined(_WIN32)
namespace zephra::platform::win_api {

namespace {

using RegKey = std::tuple<RegRoot, std::string, std::string>;

struct StartupState {
    std::mutex mutex;
    std::map<RegKey, RegValue> registry;
    std::set<std::pair<RegRoot, std::string>> denied_keys;
    std::vector<std::string> calls;
    std::function<void(const std::string&)> observer;
    std::set<std::int32_t> failing_icon_sizes;
    std::int32_t app_id_answer = 0;
    std::set<std::string> unreachable;
    Hicon next_icon = 1001;
};

StartupState& ss() {
    static StartupState s;
    return s;
}

const char* root_text(RegRoot root) { return root == RegRoot::local_machine ? "machine" : "user"; }

// Records one call and shows it to the observer outside the lock, so the
// observer may use the stand-ins itself. Throws when the function was made
// unreachable.
template <typename... A>
void record(const char* function, A... args) {
    auto& s = ss();
    std::function<void(const std::string&)> observer;
    std::string text;
    {
        std::lock_guard lock(s.mutex);
        if (s.unreachable.count(function)) throw CallUnavailable(std::string(function) + " is not exported");
        std::ostringstream line;
        line << function;
        ((line << ' ' << args), ...);
        text = line.str();
        s.calls.push_back(text);
        observer = s.observer;
    }
    if (observer) observer(text);
}

}  // namespace

bool reg_query_value(RegRoot root, const std::string& subkey, const std::string& value, RegValue* out) {
    record("RegQueryValueExW", root_text(root), value);
    auto& s = ss();
    std::lock_guard lock(s.mutex);
    if (s.denied_keys.count({root, subkey})) return false;
    auto it = s.registry.find({root, subkey, value});
    if (it == s.registry.end()) return false;
    *out = it->second;
    return true;
}

RegRead reg_read_hkcu_string(const std::string& subkey, const std::string& value, std::string* out) {
    auto& s = ss();
    std::lock_guard lock(s.mutex);
    if (s.denied_keys.count({RegRoot::current_user, subkey})) return RegRead::missing;
    auto it = s.registry.find({RegRoot::current_user, subkey, value});
    if (it == s.registry.end()) return RegRead::missing;
    if (it->second.type != REG_SZ && it->second.type != REG_EXPAND_SZ) return RegRead::not_string;
    *out = it->second.data;
    return RegRead::ok;
}

std::optional<std::string> expand_environment_strings(const std::string& text) {
    record("ExpandEnvironmentStringsW", text);
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t open = text.find('%', i);
        if (open == std::string::npos) break;
        const std::size_t close = text.find('%', open + 1);
        if (close == std::string::npos) break;
        out.append(text, i, open - i);
        const std::string name = text.substr(open + 1, close - open - 1);
        const char* defined = name.empty() ? nullptr : std::getenv(name.c_str());
        if (defined)
            out += defined;
        else
            out.append(text, open, close - open + 1);
        i = close + 1;
    }
    out.append(text, i, std::string::npos);
    return out;
}

bool set_environment_variable(const std::string& name, const std::string& value) {
    record("SetEnvironmentVariableW", name, value);
    return ::setenv(name.c_str(), value.c_str(), 1) == 0;
}

std::int32_t set_current_process_explicit_app_user_model_id(const std::string& id) {
    record("SetCurrentProcessExplicitAppUserModelID", id);
    auto& s = ss();
    std::lock_guard lock(s.mutex);
    return s.app_id_answer;
}

bool allow_set_foreground_window(std::uint32_t process_id) {
    record("AllowSetForegroundWindow", process_id);
    return true;
}

Hicon load_image_from_file(const std::string& path, std::uint32_t type, std::int32_t cx, std::int32_t cy,
                           std::uint32_t flags) {
    record("LoadImageW", path, type, cx, cy, flags);
    auto& s = ss();
    std::lock_guard lock(s.mutex);
    std::error_code ec;
    if (type != IMAGE_ICON || !(flags & LR_LOADFROMFILE) || !std::filesystem::is_regular_file(path, ec)) return 0;
    if (s.failing_icon_sizes.count(cx)) return 0;
    return s.next_icon++;
}

std::intptr_t send_message(Hwnd window, std::uint32_t message, std::uintptr_t wparam, std::intptr_t lparam) {
    record("SendMessageW", window, message, wparam, lparam);
    return 0;
}

void standin_set_registry(RegRoot root, const std::string& subkey, const std::string& value,
                          std::optional<RegValue> data) {
    auto& s = ss();
    std::lock_guard lock(s.mutex);
    if (!data)
        s.registry.erase({root, subkey, value});
    else
        s.registry[{root, subkey, value}] = std::move(*data);
}

void standin_set_registry_value(const std::string& subkey, const std::string& value,
                                const std::optional<std::string>& data, bool as_string) {
    std::optional<RegValue> v;
    if (data) v = RegValue{as_string ? REG_SZ : 4u, *data};
    standin_set_registry(RegRoot::current_user, subkey, value, std::move(v));
}

void standin_deny_registry_key(RegRoot root, const std::string& subkey) {
    auto& s = ss();
    std::lock_guard lock(s.mutex);
    s.denied_keys.insert({root, subkey});
}

void standin_registry_reset() {
    auto& s = ss();
    std::lock_guard lock(s.mutex);
    s.registry.clear();
    s.denied_keys.clear();
}

std::vector<std::string> standin_startup_calls() {
    auto& s = ss();
    std::lock_guard lock(s.mutex);
    return std::exchange(s.calls, {});
}

void standin_observe_startup_calls(std::function<void(const std::string&)> observer) {
    auto& s = ss();
    std::lock_guard lock(s.mutex);
    s.observer = std::move(observer);
}

void standin_fail_icon_loads_of_size(std::int32_t cx) {
    auto& s = ss();
    std::lock_guard lock(s.mutex);
    s.failing_icon_sizes.insert(cx);
}

void standin_answer_app_user_model_id(std::int32_t hresult) {
    auto& s = ss();
    std::lock_guard lock(s.mutex);
    s.app_id_answer = hresult;
}

void standin_make_startup_call_unreachable(const std::string& function) {
    auto& s = ss();
    std::lock_guard lock(s.mutex);
    s.unreachable.insert(function);
}

void standin_startup_reset() {
    auto& s = ss();
    std::lock_guard lock(s.mutex);
    s.calls.clear();
    s.observer = nullptr;
    s.failing_icon_sizes.clear();
    s.app_id_answer = 0;
    s.unreachable.clear();
    s.next_icon = 1001;
}

}  // namespace zephra::platform::win_api
#endif
