// The application's idea of the X server time, brought up to date before it
// claims the clipboard: a claim made with a stale time loses to another
// client's later claim, a claim after the refresh wins.
#include <gtest/gtest.h>

#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QRasterWindow>

#include <chrono>
#include <thread>

#include <X11/Xlib.h>

#include "app/platform/x11/paste_key.h"

namespace zephra::platform::x11 {
namespace {

void serve_events_for(int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

// Another X client that takes the clipboard at the server's current time.
class OtherClient {
public:
    OtherClient() : dpy_(XOpenDisplay(nullptr)) {
        if (!dpy_) return;
        clipboard_ = XInternAtom(dpy_, "CLIPBOARD", False);
        window_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 1, 1, 0, 0, 0);
    }
    ~OtherClient() {
        if (dpy_) XCloseDisplay(dpy_);
    }
    bool ok() const { return dpy_ != nullptr; }
    void claim() {
        XSetSelectionOwner(dpy_, clipboard_, window_, CurrentTime);
        XSync(dpy_, False);
    }
    bool owns() {
        XSync(dpy_, False);
        return XGetSelectionOwner(dpy_, clipboard_) == window_;
    }

private:
    Display* dpy_;
    Atom clipboard_ = 0;
    Window window_ = 0;
};

TEST(ServerTime, ClaimAfterTheRefreshWinsOverAnotherClientsLaterClaim) {
    // The application takes a time from the server as its window comes up.
    QRasterWindow shown;
    shown.resize(40, 40);
    shown.show();
    serve_events_for(300);
    OtherClient other;
    ASSERT_TRUE(other.ok());
    other.claim();
    ASSERT_TRUE(other.owns());

    // Its time is older than the other client's claim: its own is ignored.
    QGuiApplication::clipboard()->setText(QStringLiteral("stale"));
    serve_events_for(50);
    EXPECT_TRUE(other.owns());

    EXPECT_TRUE(refresh_server_time());
    QGuiApplication::clipboard()->setText(QStringLiteral("fresh"));
    serve_events_for(50);
    EXPECT_FALSE(other.owns());
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("fresh"));
}

}  // namespace
}  // namespace zephra::platform::x11
