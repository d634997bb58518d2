#include "support/tray_host.h"

#include <X11/Xlib.h>

#include <string>

namespace zephra::test {

TrayHost::TrayHost() {
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) return;
    display_ = dpy;
    const int screen = DefaultScreen(dpy);
    const Window root = RootWindow(dpy, screen);
    window_ = XCreateSimpleWindow(dpy, root, 0, 0, 1, 1, 0, 0, 0);
    const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(screen);
    const Atom selection = XInternAtom(dpy, name.c_str(), False);
    XSetSelectionOwner(dpy, selection, window_, CurrentTime);
    owned_ = XGetSelectionOwner(dpy, selection) == window_;
    // Announce the manager, as a tray does when it starts.
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = root;
    ev.xclient.message_type = XInternAtom(dpy, "MANAGER", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = CurrentTime;
    ev.xclient.data.l[1] = static_cast<long>(selection);
    ev.xclient.data.l[2] = static_cast<long>(window_);
    XSendEvent(dpy, root, False, StructureNotifyMask, &ev);
    XSync(dpy, False);
}

TrayHost::~TrayHost() {
    auto* dpy = static_cast<Display*>(display_);
    if (!dpy) return;
    if (window_) XDestroyWindow(dpy, window_);
    XCloseDisplay(dpy);
}

}  // namespace zephra::test
