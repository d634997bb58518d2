#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QImage>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include "app/platform/clipboard_paste.h"
#include "support/probe_window.h"
#include "support/temp_home.h"

extern char** environ;

namespace zephra::platform::clipboard_paste {
namespace {

using test::ProbeWindow;

// Runs `f` on a worker thread while this (GUI) thread keeps serving events,
// as the application does while a tool thread works.
template <typename F>
auto serve_while(F f) {
    auto fut = std::async(std::launch::async, f);
    while (fut.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    return fut.get();
}

struct Shell {
    int status;
    std::string out;
};

Shell shell(const std::string& cmd) {
    return serve_while([cmd] {
        Shell r{-1, {}};
        FILE* p = ::popen(cmd.c_str(), "r");
        if (!p) return r;
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
        r.status = ::pclose(p);
        return r;
    });
}

// What another X client reads from the clipboard now; nothing when no text.
std::optional<std::string> clipboard_seen_by_others() {
    const Shell r = shell("xclip -o -selection clipboard 2>/dev/null");
    if (r.status != 0) return std::nullopt;
    return r.out;
}

std::string dump(const ProbeWindow& probe) {
    std::string out = "probe saw:";
    for (const auto& e : probe.events()) out += "\n  " + e.dump();
    return out;
}

// What another X client reads as the clipboard's targets and as its picture
// now; empty when there is none.
std::string clipboard_targets() { return shell("xclip -o -selection clipboard -t TARGETS 2>/dev/null").out; }
std::string clipboard_picture() { return shell("xclip -o -selection clipboard -t image/png 2>/dev/null").out; }

// Another client (an xclip process) holding a picture on the clipboard, with
// only the target image/png, until it loses the clipboard.
class XclipPicture {
public:
    explicit XclipPicture(const std::filesystem::path& png) {
        const std::string path = png.string();
        const char* argv[] = {"xclip",     "-quiet", "-selection", "clipboard", "-t",
                              "image/png", "-i",     path.c_str(), nullptr};
        posix_spawn_file_actions_t quiet;
        posix_spawn_file_actions_init(&quiet);
        posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
        if (::posix_spawnp(&pid_, "xclip", &quiet, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&quiet);
    }
    ~XclipPicture() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    XclipPicture(const XclipPicture&) = delete;
    XclipPicture& operator=(const XclipPicture&) = delete;

private:
    pid_t pid_ = -1;
};

// A clipboard manager: a client with an X connection of its own that holds
// a picture (only the target image/png) and claims the clipboard back as soon
// as another client claims it. A clipboard given up to nobody it leaves
// empty.
class PictureKeepingManager {
public:
    explicit PictureKeepingManager(std::string picture) : picture_(std::move(picture)) {
        dpy_ = XOpenDisplay(nullptr);
        if (!dpy_) return;
        window_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 1, 1, 0, 0, 0);
        clipboard_ = XInternAtom(dpy_, "CLIPBOARD", False);
        targets_ = XInternAtom(dpy_, "TARGETS", False);
        png_ = XInternAtom(dpy_, "image/png", False);
        XSetSelectionOwner(dpy_, clipboard_, window_, CurrentTime);
        XSync(dpy_, False);
        thread_ = std::thread([this] { serve(); });
    }
    ~PictureKeepingManager() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (dpy_) XCloseDisplay(dpy_);
    }
    PictureKeepingManager(const PictureKeepingManager&) = delete;
    PictureKeepingManager& operator=(const PictureKeepingManager&) = delete;

private:
    void serve() {
        while (!stop_) {
            if (!XPending(dpy_)) {
                pollfd fd{ConnectionNumber(dpy_), POLLIN, 0};
                ::poll(&fd, 1, 10);
                continue;
            }
            XEvent ev;
            XNextEvent(dpy_, &ev);
            if (ev.type == SelectionClear && XGetSelectionOwner(dpy_, clipboard_) != None) {
                XSetSelectionOwner(dpy_, clipboard_, window_, CurrentTime);
            } else if (ev.type == SelectionRequest) {
                answer(ev.xselectionrequest);
            }
            XFlush(dpy_);
        }
    }
    void answer(const XSelectionRequestEvent& req) {
        XSelectionEvent reply{};
        reply.type = SelectionNotify;
        reply.display = dpy_;
        reply.requestor = req.requestor;
        reply.selection = req.selection;
        reply.target = req.target;
        reply.time = req.time;
        const Atom property = req.property != None ? req.property : req.target;
        if (req.target == targets_) {
            const Atom list[] = {targets_, png_};
            XChangeProperty(dpy_, req.requestor, property, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(list), 2);
            reply.property = property;
        } else if (req.target == png_) {
            XChangeProperty(dpy_, req.requestor, property, png_, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(picture_.data()), static_cast<int>(picture_.size()));
            reply.property = property;
        }
        XSendEvent(dpy_, req.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    }

    std::string picture_;
    Display* dpy_ = nullptr;
    Window window_ = 0;
    Atom clipboard_ = None, targets_ = None, png_ = None;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Waits (bounded) until `done` holds, serving this thread's events.
bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 500; ++i) {
        if (done()) return true;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

class TextInjection : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override { reset_paste_hooks(); }
    bool inject(const std::string& text) {
        if (GetParam()) return paste_text_at_focus(text);  // on the GUI thread itself
        return serve_while([&] { return paste_text_at_focus(text); });
    }
};

TEST_P(TextInjection, TypedTextArrivesWholeAndThePreviousClipboardComesBack) {
    // The user's clipboard belongs to another client.
    ASSERT_EQ(shell("printf 'before the paste' | xclip -selection clipboard -i >/dev/null 2>&1").status, 0);
    ASSERT_EQ(clipboard_seen_by_others(), "before the paste");
    ProbeWindow probe({.x = 200, .y = 200, .width = 500, .height = 120, .text_field = true});
    ASSERT_TRUE(probe.ready());

    testing::internal::CaptureStderr();
    EXPECT_TRUE(inject("h\u200B\u00E9llo \u4E16\u754C"));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(probe.wait_for_text("h\u00E9llo \u4E16\u754C"), "h\u00E9llo \u4E16\u754C") << dump(probe);
    EXPECT_EQ(clipboard_seen_by_others(), "before the paste");
    // Counts only: neither the typed text nor the clipboard reaches the log.
    EXPECT_NE(log.find("[clipboard_paste] inject (8 chars)"), std::string::npos) << log;
    EXPECT_EQ(log.find("llo"), std::string::npos) << log;
    EXPECT_EQ(log.find("before the paste"), std::string::npos) << log;
}

TEST_P(TextInjection, EmptyClipboardStaysEmpty) {
    // Nobody owns the clipboard (at the server's own time, so it cannot be
    // ignored as older than the last owner's claim).
    Display* dpy = XOpenDisplay(nullptr);
    ASSERT_NE(dpy, nullptr);
    XSetSelectionOwner(dpy, XInternAtom(dpy, "CLIPBOARD", False), None, CurrentTime);
    XCloseDisplay(dpy);
    ASSERT_EQ(clipboard_seen_by_others(), std::nullopt);
    ProbeWindow probe({.x = 200, .y = 200, .width = 500, .height = 120, .text_field = true});
    ASSERT_TRUE(probe.ready());

    EXPECT_TRUE(inject("secret-ish text"));
    EXPECT_EQ(probe.wait_for_text("secret-ish text"), "secret-ish text") << dump(probe);
    EXPECT_EQ(clipboard_seen_by_others(), std::nullopt);
}

// Another client's picture (no text) on the clipboard: a call that wrote
// nothing, or whose write another client took back, leaves it exactly as it
// was; a call that pasted clears its own text, so none stays behind.
TEST_P(TextInjection, AnotherClientsPictureStaysUnlessThePasteWroteOverIt) {
    test::TempDir dir("picture");
    const auto png = dir / "picture.png";
    QImage image(7, 5, QImage::Format_RGB32);
    image.fill(0x3366cc);
    ASSERT_TRUE(image.save(QString::fromStdString(png.string()), "PNG"));
    const std::string picture = test::read_file(png);
    ProbeWindow probe({.x = 200, .y = 200, .width = 500, .height = 120, .text_field = true});
    ASSERT_TRUE(probe.ready());

    struct Case {
        const char* name;
        std::string text;
        bool taken_back;  // by a clipboard manager, so the write is never confirmed
        bool pasted;
    };
    const Case cases[] = {
        {"zero-width text", "\u200B\u2060", false, false},
        {"a write taken back", "taken back", true, false},
        {"a paste over the picture", "pasted words", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<XclipPicture> xclip;
        std::optional<PictureKeepingManager> manager;
        if (c.taken_back)
            manager.emplace(picture);
        else
            xclip.emplace(png);
        ASSERT_TRUE(eventually([&] { return clipboard_picture() == picture; }));
        const std::string targets = clipboard_targets();
        ASSERT_NE(targets.find("image/png"), std::string::npos) << targets;

        testing::internal::CaptureStderr();
        EXPECT_EQ(inject(c.text), c.pasted);
        const std::string log = testing::internal::GetCapturedStderr();
        if (c.pasted) {
            EXPECT_EQ(probe.wait_for_text(c.text), c.text) << dump(probe);
            // The call's own text went again, and with it the picture it
            // had replaced.
            EXPECT_EQ(clipboard_seen_by_others(), std::nullopt);
            EXPECT_EQ(clipboard_targets(), "");
        } else {
            // The manager's claim may come a moment after the call's last
            // write.
            EXPECT_TRUE(eventually([&] { return clipboard_picture() == picture; })) << log;
            EXPECT_EQ(clipboard_targets(), targets);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Threads, TextInjection, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "OnGuiThread" : "FromWorkerThread"; });

}  // namespace
}  // namespace zephra::platform::clipboard_paste
