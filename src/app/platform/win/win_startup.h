#pragma once

// Start-up steps that only Windows needs: PATH as the registry has it now
// (a program started from a shortcut inherits the PATH of the shell that
// started the session, without later installs), the application's own
// taskbar identity, the foreground hand-over to a running instance, and the
// taskbar icon bound to the main window. Every step swallows its failures.

#include <filesystem>
#include <optional>
#include <string>

#include "app/platform/win/win_api.h"

namespace zephra::platform::win {

inline constexpr char kMachineEnvironmentKey[] = "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment";
inline constexpr char kUserEnvironmentKey[] = "Environment";
// The explicit application user-model id: taskbar grouping and pinning
// follow it instead of the executable's path.
inline constexpr char kAppUserModelId[] = "ai.zephra.desktop";

// The machine's "Path" then the user's, the empty ones left out, joined by
// ";"; a REG_EXPAND_SZ value has its %NAME% references expanded against
// this process's environment. A key or value that cannot be read counts as
// empty. Nothing when the registry cannot be reached at all.
std::optional<std::string> registry_path();

// Replaces PATH with registry_path() when that is not empty; otherwise PATH
// stays as inherited.
void refresh_path_from_registry();

// Sets kAppUserModelId for this process; failures are ignored.
void set_app_user_model_id();

// Lets any process take the foreground (a running instance asked to come
// forward by this one); failures are ignored.
void allow_any_foreground();

// Binds `ico` to `window` as its small (16 x 16) and big (the system's
// default size) icon; a message goes only for an icon that loaded, and
// nothing happens when the file is missing. Failures are swallowed.
void force_taskbar_icon(win_api::Hwnd window, const std::filesystem::path& ico);

}  // namespace zephra::platform::win
