// Fills the macOS entries of system_entries.h while the program starts: part
// of a macOS build's product library, and of the test library of other builds
// (where the stand-ins answer the system calls).

#include "app/platform/mac/mac_api.h"
#include "app/platform/mac/mac_impl.h"
#include "app/platform/mac/mac_marker_window.h"
#include "app/platform/system_entries.h"

namespace zephra::platform {

namespace {

[[maybe_unused]] const bool kMacEntriesFilled = [] {
    mac_entries::selected.install([] { return mac::mac_extras() != nullptr; });
    mac_entries::restore_dock_activation_policy.install([] {
        if (mac::MacImpl* m = mac::mac_extras()) m->restore_dock_activation_policy();
    });
    mac_entries::schedule_restore_dock_activation_policy.install([] {
        if (mac::MacImpl* m = mac::mac_extras()) m->schedule_restore_dock_activation_policy();
    });
    mac_entries::sync_application_icon.install([] {
        if (mac::MacImpl* m = mac::mac_extras()) m->sync_mac_application_icon();
    });
    mac_entries::schedule_sync_application_icon.install([] {
        if (mac::MacImpl* m = mac::mac_extras()) m->schedule_sync_mac_application_icon();
    });
    mac_entries::setup_popup_panel.install([](WindowHandle* w) {
        if (mac::MacImpl* m = mac::mac_extras()) m->setup_popup_panel(w);
    });
    mac_entries::bring_popup_to_front.install([](WindowHandle* w) {
        if (mac::MacImpl* m = mac::mac_extras()) m->bring_popup_to_front(w);
    });
    mac_entries::make_non_activating.install(&mac_marker_window::make_non_activating);
    mac_entries::spawn_detached.install(&mac_api::spawn_detached);
    return true;
}();

}  // namespace

}  // namespace zephra::platform
