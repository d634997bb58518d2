#include "app/platform/x11/paste_key.h"

#include <QAbstractNativeEventFilter>
#include <QByteArray>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QThread>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <xcb/xcb.h>
#include <xcb/xproto.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace zephra::platform::x11 {

void press_ctrl_v(int gap_ms) {
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) throw std::runtime_error("cannot open X display for the paste key");
    int ev = 0, er = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(dpy, &ev, &er, &major, &minor)) {
        XCloseDisplay(dpy);
        throw std::runtime_error("the X server has no XTest extension");
    }
    const KeyCode ctrl = XKeysymToKeycode(dpy, XK_Control_L);
    const KeyCode v = XKeysymToKeycode(dpy, XK_v);
    if (!ctrl || !v) {
        XCloseDisplay(dpy);
        throw std::runtime_error("no key code for Control_L or v");
    }
    const auto gap = std::chrono::milliseconds(gap_ms);
    auto key = [&](KeyCode k, bool down) {
        XTestFakeKeyEvent(dpy, k, down ? True : False, CurrentTime);
        XSync(dpy, False);
        std::this_thread::sleep_for(gap);
    };
    key(ctrl, true);
    key(v, true);
    key(v, false);
    key(ctrl, false);
    XCloseDisplay(dpy);
}

namespace {

// Sees every X event of the application before Qt handles it; a selection
// request for CLIPBOARD asking for data (not just the list of targets) means
// a paste is being served right now.
class FetchWatch final : public QAbstractNativeEventFilter {
public:
    FetchWatch(unsigned clipboard, unsigned targets, unsigned timestamp, unsigned multiple)
        : clipboard_(clipboard), targets_(targets), timestamp_(timestamp), multiple_(multiple) {}

    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
        if (type != "xcb_generic_event_t") return false;
        const auto* ev = static_cast<const xcb_generic_event_t*>(message);
        if ((ev->response_type & 0x7f) == XCB_PROPERTY_NOTIFY) {
            const auto* pn = reinterpret_cast<const xcb_property_notify_event_t*>(ev);
            if (stamp_window && pn->window == stamp_window) stamps.fetch_add(1);
            return false;
        }
        if ((ev->response_type & 0x7f) != XCB_SELECTION_REQUEST) return false;
        const auto* req = reinterpret_cast<const xcb_selection_request_event_t*>(ev);
        if (req->selection == clipboard_ && req->target != targets_ && req->target != timestamp_ &&
            req->target != multiple_)
            count.fetch_add(1);
        return false;
    }

    std::atomic<long> count{0};
    std::atomic<long> stamps{0};
    std::atomic<unsigned> stamp_window{0};

private:
    unsigned clipboard_, targets_, timestamp_, multiple_;
};

std::mutex g_stamp_mutex;
std::function<std::uintptr_t()> g_stamp_maker;

Window _make_stamp_window() {
    std::function<std::uintptr_t()> make;
    {
        std::lock_guard lock(g_stamp_mutex);
        make = g_stamp_maker;
    }
    return make ? Window(make()) : Window(0);
}

std::mutex g_watch_mutex;
FetchWatch* g_watch = nullptr;
bool g_watch_tried = false;

}  // namespace

void set_time_stamp_window(std::function<std::uintptr_t()> make) {
    std::lock_guard lock(g_stamp_mutex);
    g_stamp_maker = std::move(make);
}

long clipboard_fetch_count() {
    {
        std::lock_guard lock(g_watch_mutex);
        if (g_watch) return g_watch->count.load();
        if (g_watch_tried) return -1;
        g_watch_tried = true;
    }
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    Display* dpy = x11 ? x11->display() : nullptr;
    if (!dpy) return -1;
    auto* watch = new FetchWatch(unsigned(XInternAtom(dpy, "CLIPBOARD", False)),
                                 unsigned(XInternAtom(dpy, "TARGETS", False)),
                                 unsigned(XInternAtom(dpy, "TIMESTAMP", False)),
                                 unsigned(XInternAtom(dpy, "MULTIPLE", False)));
    // Lives as long as the application; Qt keeps only the pointer.
    auto install = [watch] { qGuiApp->installNativeEventFilter(watch); };
    if (QThread::currentThread() == qGuiApp->thread())
        install();
    else
        QMetaObject::invokeMethod(qGuiApp, install, Qt::BlockingQueuedConnection);
    std::lock_guard lock(g_watch_mutex);
    g_watch = watch;
    return 0;
}

bool refresh_server_time() {
    if (clipboard_fetch_count() < 0) return false;
    FetchWatch* watch = nullptr;
    {
        std::lock_guard lock(g_watch_mutex);
        watch = g_watch;
    }
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    Display* dpy = x11 ? x11->display() : nullptr;
    if (!watch || !dpy) return false;
    // A window the toolkit knows as its own, never shown: the toolkit takes
    // the time of every property change on its windows as the current
    // server time (and only on its windows).
    static Window stamp = 0;
    if (!stamp) stamp = _make_stamp_window();
    if (!stamp) return false;
    watch->stamp_window = unsigned(stamp);
    static const Atom prop = XInternAtom(dpy, "_ZEPHRA_TIME_STAMP", False);
    const long before = watch->stamps.load();
    XChangeProperty(dpy, stamp, prop, XA_STRING, 8, PropModeAppend, nullptr, 0);
    XFlush(dpy);
    const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (watch->stamps.load() == before && std::chrono::steady_clock::now() < limit)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    // The event seen by the filter is handled right after it.
    QCoreApplication::processEvents();
    return watch->stamps.load() != before;
}

}  // namespace zephra::platform::x11
