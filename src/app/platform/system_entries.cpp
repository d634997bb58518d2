#include "app/platform/system_entries.h"

namespace zephra::platform {

namespace win_entries {

constinit SystemEntry<void()> refresh_path_from_registry("refresh_path_from_registry");
constinit SystemEntry<void()> set_app_user_model_id("set_app_user_model_id");
constinit SystemEntry<void()> allow_any_foreground("allow_any_foreground");
constinit SystemEntry<void(win_api::Hwnd, const std::filesystem::path&)> force_taskbar_icon("force_taskbar_icon");
constinit SystemEntry<void(WindowHandle*)> force_foreground("force_foreground");
constinit SystemEntry<void(WindowHandle*)> disable_native_shadow("disable_native_shadow");
constinit SystemEntry<void()> request_dpi_awareness("request_dpi_awareness");
constinit SystemEntry<decltype(win_api::set_cursor_pos)> set_cursor_pos("set_cursor_pos");
constinit SystemEntry<decltype(win_api::mouse_event)> mouse_event("mouse_event");
constinit SystemEntry<decltype(win_api::create_detached_process)> create_detached_process("create_detached_process");
constinit SystemEntry<decltype(win_api::reg_read_hkcu_string)> reg_read_hkcu_string("reg_read_hkcu_string");

}  // namespace win_entries

namespace mac_entries {

constinit SystemEntry<bool()> selected("mac_extras");
constinit SystemEntry<void()> restore_dock_activation_policy("restore_dock_activation_policy");
constinit SystemEntry<void()> schedule_restore_dock_activation_policy("schedule_restore_dock_activation_policy");
constinit SystemEntry<void()> sync_application_icon("sync_mac_application_icon");
constinit SystemEntry<void()> schedule_sync_application_icon("schedule_sync_mac_application_icon");
constinit SystemEntry<void(WindowHandle*)> setup_popup_panel("setup_popup_panel");
constinit SystemEntry<void(WindowHandle*)> bring_popup_to_front("bring_popup_to_front");
constinit SystemEntry<bool(WindowHandle*)> make_non_activating("make_non_activating");
constinit SystemEntry<decltype(mac_api::spawn_detached)> spawn_detached("spawn_detached");

}  // namespace mac_entries

bool mac_extras_selected() { return mac_entries::selected.present() && mac_entries::selected(); }

}  // namespace zephra::platform
