#pragma once

// What the Windows and the fallback implementations answer alike: every
// permission reads "granted" (nothing to request, no settings page to open),
// overlays need nothing more to stay visible, the keyboard layout needs no
// pinning, and the native mouse operations post nothing.

#include <string>
#include <vector>

#include "app/platform/platform.h"

namespace zephra::platform {

class GrantedPlatformImpl : public PlatformImpl {
public:
    void set_overlay_stays_visible_when_inactive(WindowHandle*) override {}
    Status permission_status(Permission) override { return Status::granted; }
    void request_permission(Permission) override {}
    void open_privacy_settings(Permission) override {}
    void pin_keyboard_layout_for_listener() override {}
    bool perform_native_drag(const std::vector<Point>&, const std::string&) override { return false; }
    bool post_left_mouse_down(int, int) override { return false; }
    bool post_left_mouse_dragged(int, int) override { return false; }
    bool post_left_mouse_up(int, int) override { return false; }
    bool perform_native_double_click(int, int, const std::string&) override { return false; }
};

}  // namespace zephra::platform
