#include "app/platform/compositing.h"

#include <QGuiApplication>

#if !defined(__APPLE__) && !defined(_WIN32)
#include "app/platform/x11/compositor_owner.h"
#endif

namespace zephra::platform {

bool compositing_active() {
#if defined(__APPLE__) || defined(_WIN32)
    return true;
#else
    if (!qGuiApp) return false;
    // Only an X server may lack a compositing manager: a Wayland compositor
    // composes every window by design, and the other platforms (offscreen,
    // VNC) hand the window's pixels on as they are painted.
    if (QGuiApplication::platformName() != QLatin1String("xcb")) return true;
    return x11::compositing_manager_running();
#endif
}

}  // namespace zephra::platform
