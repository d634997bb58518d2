#include "app/platform/win/win_startup.h"

#include <system_error>

namespace zephra::platform::win {

namespace {

std::string read_path_value(win_api::RegRoot root, const char* subkey) {
    win_api::RegValue value;
    if (!win_api::reg_query_value(root, subkey, "Path", &value) || value.data.empty()) return {};
    if (value.type == win_api::REG_EXPAND_SZ) {
        if (auto expanded = win_api::expand_environment_strings(value.data)) return *expanded;
    }
    return value.data;
}

}  // namespace

std::optional<std::string> registry_path() {
    std::string machine, user;
    try {
        machine = read_path_value(win_api::RegRoot::local_machine, kMachineEnvironmentKey);
        user = read_path_value(win_api::RegRoot::current_user, kUserEnvironmentKey);
    } catch (const win_api::CallUnavailable&) {
        return std::nullopt;
    }
    if (machine.empty()) return user;
    if (user.empty()) return machine;
    return machine + ";" + user;
}

void refresh_path_from_registry() {
    const std::optional<std::string> path = registry_path();
    if (!path || path->empty()) return;
    try {
        win_api::set_environment_variable("PATH", *path);
    } catch (...) {
    }
}

void set_app_user_model_id() {
    try {
        win_api::set_current_process_explicit_app_user_model_id(kAppUserModelId);
    } catch (...) {
    }
}

void allow_any_foreground() {
    try {
        win_api::allow_set_foreground_window(win_api::ASFW_ANY);
    } catch (...) {
    }
}

void force_taskbar_icon(win_api::Hwnd window, const std::filesystem::path& ico) {
    std::error_code ec;
    if (!window || !std::filesystem::is_regular_file(ico, ec)) return;
    try {
        using namespace win_api;
        const std::u8string utf8 = ico.u8string();
        const std::string file(utf8.begin(), utf8.end());
        const Hicon small = load_image_from_file(file, IMAGE_ICON, 16, 16, LR_LOADFROMFILE);
        const Hicon big = load_image_from_file(file, IMAGE_ICON, 0, 0, LR_LOADFROMFILE | LR_DEFAULTSIZE);
        if (small) send_message(window, WM_SETICON, ICON_SMALL, static_cast<std::intptr_t>(small));
        if (big) send_message(window, WM_SETICON, ICON_BIG, static_cast<std::intptr_t>(big));
    } catch (...) {
    }
}

}  // namespace zephra::platform::win
