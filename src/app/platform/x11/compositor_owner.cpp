#include "app/platform/x11/compositor_owner.h"

#include <QGuiApplication>
#include <X11/Xlib.h>

#include <string>

namespace zephra::platform::x11 {

bool compositing_manager_running() {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    Display* dpy = x11 ? x11->display() : nullptr;
    if (!dpy) return false;
    const std::string name = "_NET_WM_CM_S" + std::to_string(DefaultScreen(dpy));
    const Atom selection = XInternAtom(dpy, name.c_str(), False);
    return selection != None && XGetSelectionOwner(dpy, selection) != None;
}

}  // namespace zephra::platform::x11
