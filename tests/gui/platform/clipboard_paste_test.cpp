#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QGuiApplication>

#include <atomic>
#include <cstdio>
#include <future>
#include <string>
#include <thread>

#include <X11/Xlib.h>

#include "app/platform/clipboard_paste.h"
#include "support/probe_window.h"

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

INSTANTIATE_TEST_SUITE_P(Threads, TextInjection, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "OnGuiThread" : "FromWorkerThread"; });

}  // namespace
}  // namespace zephra::platform::clipboard_paste
