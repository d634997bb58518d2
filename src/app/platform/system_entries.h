#pragma once

// The calls of the macOS and Windows code that portable code makes at run
// time: when the program runs on that system, or when a test pretends it does
// (`set_host_os_for_tests`, a pretended operator system). Each build's product
// library holds only its own system's code, so portable code names none of
// another system's symbols: that code fills these entries when it is linked
// (the Windows code in a Windows build, both in the test library of a Linux
// build; see win_entries.cpp and mac_entries.cpp).
//
// An entry is constant-initialised empty; calling an empty entry throws
// `std::logic_error` naming it (the code of that system is not part of this
// program), and `present()` says whether it was filled.

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>

#include "app/platform/mac/mac_api.h"
#include "app/platform/win/win_api.h"
#include "app/platform/window_handle.h"

namespace zephra::platform {

template <class Fn>
class SystemEntry;

template <class R, class... Args>
class SystemEntry<R(Args...)> {
public:
    using Function = R(Args...);

    explicit constexpr SystemEntry(const char* name) : name_(name) {}
    SystemEntry(const SystemEntry&) = delete;
    SystemEntry& operator=(const SystemEntry&) = delete;

    // Fills the entry (the registering system's code calls this while the
    // program starts).
    void install(Function* fn) { fn_ = fn; }
    bool present() const { return fn_ != nullptr; }
    const char* name() const { return name_; }

    R operator()(Args... args) const {
        if (!fn_) throw std::logic_error(std::string(name_) + ": that system's code is not part of this program");
        return fn_(std::forward<Args>(args)...);
    }

private:
    Function* fn_ = nullptr;
    const char* name_;
};

namespace win_entries {

// Start-up steps (win/win_startup.h).
extern SystemEntry<void()> refresh_path_from_registry;
extern SystemEntry<void()> set_app_user_model_id;
extern SystemEntry<void()> allow_any_foreground;
extern SystemEntry<void(win_api::Hwnd, const std::filesystem::path&)> force_taskbar_icon;
// The explanation popup (win/win_popup.h).
extern SystemEntry<void(WindowHandle*)> force_foreground;
extern SystemEntry<void(WindowHandle*)> disable_native_shadow;
// Input (win/win_send_input.h, win/win_api.h).
extern SystemEntry<void()> request_dpi_awareness;
extern SystemEntry<decltype(win_api::set_cursor_pos)> set_cursor_pos;
extern SystemEntry<decltype(win_api::mouse_event)> mouse_event;
// The update hand-over and the installed copy (win/win_api.h).
extern SystemEntry<decltype(win_api::create_detached_process)> create_detached_process;
extern SystemEntry<decltype(win_api::reg_read_hkcu_string)> reg_read_hkcu_string;

}  // namespace win_entries

namespace mac_entries {

// The macOS extras of the selected implementation (mac/mac_impl.h):
// `selected()` says whether the facade selected the macOS implementation
// (ask `mac_extras_selected()`, which is false where the macOS code is not
// part of the program); the others act on it and do nothing when it is not
// selected.
extern SystemEntry<bool()> selected;
extern SystemEntry<void()> restore_dock_activation_policy;
extern SystemEntry<void()> schedule_restore_dock_activation_policy;
extern SystemEntry<void()> sync_application_icon;
extern SystemEntry<void()> schedule_sync_application_icon;
// The explanation popup: a non-activating floating panel brought to the front.
extern SystemEntry<void(WindowHandle*)> setup_popup_panel;
extern SystemEntry<void(WindowHandle*)> bring_popup_to_front;
// The click marker's window (mac/mac_marker_window.h).
extern SystemEntry<bool(WindowHandle*)> make_non_activating;
// The update hand-over (mac/mac_api.h).
extern SystemEntry<decltype(mac_api::spawn_detached)> spawn_detached;

}  // namespace mac_entries

// Whether the facade selected the macOS implementation: false where the macOS
// code is not part of the program.
bool mac_extras_selected();

}  // namespace zephra::platform
