#include "support/compositor_stand_in.h"

#include <X11/Xlib.h>

#include <string>

namespace zephra::test {

struct CompositorStandIn::State {
    Display* dpy = nullptr;
    Atom selection = 0;
    Window window = 0;
};

CompositorStandIn::CompositorStandIn() : state_(std::make_unique<State>()) {
    state_->dpy = XOpenDisplay(nullptr);
    if (!state_->dpy) return;
    const std::string name = "_NET_WM_CM_S" + std::to_string(DefaultScreen(state_->dpy));
    state_->selection = XInternAtom(state_->dpy, name.c_str(), False);
    state_->window = XCreateSimpleWindow(state_->dpy, DefaultRootWindow(state_->dpy), 0, 0, 1, 1, 0, 0, 0);
    XSetSelectionOwner(state_->dpy, state_->selection, state_->window, CurrentTime);
    XSync(state_->dpy, False);
}

CompositorStandIn::~CompositorStandIn() {
    if (state_->dpy) XCloseDisplay(state_->dpy);
}

bool CompositorStandIn::ok() const {
    return state_->dpy && XGetSelectionOwner(state_->dpy, state_->selection) == state_->window;
}

void CompositorStandIn::stop() {
    if (!state_->dpy) return;
    XSetSelectionOwner(state_->dpy, state_->selection, None, CurrentTime);
    XSync(state_->dpy, False);
}

}  // namespace zephra::test
