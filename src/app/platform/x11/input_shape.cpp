#include "app/platform/x11/input_shape.h"

#include <QGuiApplication>
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>

namespace zephra::platform::x11 {

bool set_input_passthrough(unsigned long window, bool on) {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    Display* dpy = x11 ? x11->display() : nullptr;
    if (!dpy || !window) return false;
    int ev = 0, er = 0;
    if (!XShapeQueryExtension(dpy, &ev, &er)) return false;
    if (on) {
        XShapeCombineRectangles(dpy, window, ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);
    } else {
        // No mask: the input region is the whole window again.
        XShapeCombineMask(dpy, window, ShapeInput, 0, 0, None, ShapeSet);
    }
    XFlush(dpy);
    return true;
}

}  // namespace zephra::platform::x11
