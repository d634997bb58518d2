// Fills the Windows entries of system_entries.h while the program starts: part
// of a Windows build's product library, and of the test library of other
// builds (where the stand-ins answer the system calls).

#include "app/platform/system_entries.h"
#include "app/platform/win/win_api.h"
#include "app/platform/win/win_popup.h"
#include "app/platform/win/win_send_input.h"
#include "app/platform/win/win_startup.h"

namespace zephra::platform {

namespace {

[[maybe_unused]] const bool kWinEntriesFilled = [] {
    win_entries::refresh_path_from_registry.install(&win::refresh_path_from_registry);
    win_entries::set_app_user_model_id.install(&win::set_app_user_model_id);
    win_entries::allow_any_foreground.install(&win::allow_any_foreground);
    win_entries::force_taskbar_icon.install(&win::force_taskbar_icon);
    win_entries::force_foreground.install(&win::force_foreground);
    win_entries::disable_native_shadow.install(&win::disable_native_shadow);
    win_entries::request_dpi_awareness.install(&win::request_dpi_awareness);
    win_entries::set_cursor_pos.install(&win_api::set_cursor_pos);
    win_entries::mouse_event.install(&win_api::mouse_event);
    win_entries::create_detached_process.install(&win_api::create_detached_process);
    win_entries::reg_read_hkcu_string.install(&win_api::reg_read_hkcu_string);
    return true;
}();

}  // namespace

}  // namespace zephra::platform
