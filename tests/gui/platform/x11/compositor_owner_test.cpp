// Whether a compositing manager runs, asked on the application's own X
// connection: another X client that takes the manager's selection, as a
// compositor does when it starts, and gives it up again when it ends.
#include <gtest/gtest.h>

#include <string>

#include <X11/Xlib.h>

#include "app/platform/compositing.h"

namespace zephra::platform {
namespace {

// An X client that announces itself as the compositing manager of the
// default screen for as long as it lives.
class CompositorStandIn {
public:
    CompositorStandIn() : dpy_(XOpenDisplay(nullptr)) {
        if (!dpy_) return;
        const std::string name = "_NET_WM_CM_S" + std::to_string(DefaultScreen(dpy_));
        selection_ = XInternAtom(dpy_, name.c_str(), False);
        window_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 1, 1, 0, 0, 0);
        XSetSelectionOwner(dpy_, selection_, window_, CurrentTime);
        XSync(dpy_, False);
    }
    ~CompositorStandIn() {
        if (dpy_) XCloseDisplay(dpy_);
    }
    bool ok() const { return dpy_ && XGetSelectionOwner(dpy_, selection_) == window_; }
    // The manager ends: it gives its selection up (synced, so the server has
    // done so before the next question on any connection).
    void stop() {
        XSetSelectionOwner(dpy_, selection_, None, CurrentTime);
        XSync(dpy_, False);
    }

private:
    Display* dpy_;
    Atom selection_ = 0;
    Window window_ = 0;
};

TEST(Compositing, FollowsTheManagerSelectionAsItStartsAndStops) {
    ASSERT_FALSE(compositing_active()) << "the test server already runs a compositing manager";
    CompositorStandIn manager;
    ASSERT_TRUE(manager.ok());
    EXPECT_TRUE(compositing_active());
    manager.stop();
    EXPECT_FALSE(compositing_active());
    CompositorStandIn again;  // a manager started anew
    ASSERT_TRUE(again.ok());
    EXPECT_TRUE(compositing_active());
}

}  // namespace
}  // namespace zephra::platform
