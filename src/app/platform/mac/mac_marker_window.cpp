#include "app/platform/mac/mac_marker_window.h"


#include <stdexcept>
#include <string>

#include "app/platform/mac/mac_api.h"
#include "app/platform/mac/mac_impl.h"

namespace zephra::platform::mac_marker_window {

bool make_non_activating(WindowHandle* w) {
    if (!w) return false;
    std::string error;
    if (!mac_api::framework_bind("AppKit", &error)) throw std::runtime_error("AppKit: " + error);
    const mac_api::NSWindowRef win = mac_api::view_window(w->native_id());
    if (!win || !mac_api::window_is_panel(win)) return false;
    const std::uint64_t mask = mac_api::window_style_mask(win);
    if (!(mask & mac::NSNonactivatingPanelMask))
        mac_api::window_set_style_mask(win, mask | mac::NSNonactivatingPanelMask);
    return true;
}

}  // namespace zephra::platform::mac_marker_window
