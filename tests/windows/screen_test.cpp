// Monitors, screen pixels, the implementation's window calls on a real
// window of this program, and desktop duplication.
#include <gtest/gtest.h>

#include "app/platform/win/win_api.h"
#include "app/platform/win/win_capture.h"
#include "app/platform/win/win_impl.h"
#include "app/platform/win/win_input_core.h"
#include "win_fixtures.h"

namespace zephra::platform::win {
namespace {

using wintest::ProbeOptions;
using wintest::ProbeWindow;
using wintest::wait_until;

WindowHandle* as_window(HWND h) { return reinterpret_cast<WindowHandle*>(h); }

TEST(Monitors, TheListHoldsThePrimaryAtTheOriginWithTheScreensSize) {
    std::vector<win_api::RECT> rects;
    ASSERT_TRUE(win_api::enum_display_monitors([&](const win_api::RECT& r) {
        rects.push_back(r);
        return true;
    }));
    ASSERT_FALSE(rects.empty());
    const int width = GetSystemMetrics(SM_CXSCREEN), height = GetSystemMetrics(SM_CYSCREEN);
    ASSERT_GT(width, 0);
    // The primary monitor is the one at the virtual screen's origin.
    const auto primary = std::find_if(rects.begin(), rects.end(), [](const win_api::RECT& r) {
        return r.left == 0 && r.top == 0;
    });
    ASSERT_NE(primary, rects.end());
    EXPECT_EQ(primary->right, width);
    EXPECT_EQ(primary->bottom, height);
    MONITORINFO info{};
    info.cbSize = sizeof info;
    ASSERT_TRUE(GetMonitorInfoW(MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY), &info));
    EXPECT_TRUE(info.dwFlags & MONITORINFOF_PRIMARY);
    EXPECT_EQ(input_core::primary_size(), std::make_pair(width, height));
    // A visitor answering false ends the listing early, which is no failure.
    int visited = 0;
    EXPECT_TRUE(win_api::enum_display_monitors([&](const win_api::RECT&) { return ++visited, false; }));
    EXPECT_EQ(visited, 1);
    EXPECT_EQ(input_core::layout_signature(), input_core::layout_signature());
}

TEST(ScreenGrab, APaintedWindowIsCopiedWithItsExactColours) {
    ProbeOptions o{.x = 300, .y = 200, .width = 160, .height = 100};
    ProbeWindow probe(o);
    ASSERT_TRUE(probe.hwnd());
    // Pixels of the four quarters, and the corners and middle of each.
    auto at = [&](const std::vector<std::uint32_t>& px, int x, int y) { return px[std::size_t(y) * o.width + x]; };
    std::vector<std::uint32_t> pixels;
    ASSERT_TRUE(wait_until([&] {
        pixels = input_core::grab(o.x, o.y, o.width, o.height);
        return at(pixels, 0, 0) == 0xFFFF0000u && at(pixels, o.width - 1, o.height - 1) == 0xFFFFFF00u;
    })) << std::hex << at(pixels, 0, 0);
    struct Case {
        int x, y;
        std::uint32_t argb;
    };
    for (const Case& c : {Case{0, 0, 0xFFFF0000u}, Case{79, 49, 0xFFFF0000u}, Case{80, 0, 0xFF00FF00u},
                          Case{159, 49, 0xFF00FF00u}, Case{0, 50, 0xFF0000FFu}, Case{79, 99, 0xFF0000FFu},
                          Case{80, 50, 0xFFFFFF00u}, Case{159, 99, 0xFFFFFF00u}})
        EXPECT_EQ(at(pixels, c.x, c.y), c.argb) << c.x << "," << c.y;
    // A region starting inside the window: its own offset.
    const auto part = input_core::grab(o.x + 78, o.y + 48, 4, 4);
    EXPECT_EQ(part, (std::vector<std::uint32_t>{0xFFFF0000u, 0xFFFF0000u, 0xFF00FF00u, 0xFF00FF00u,  //
                                                0xFFFF0000u, 0xFFFF0000u, 0xFF00FF00u, 0xFF00FF00u,  //
                                                0xFF0000FFu, 0xFF0000FFu, 0xFFFFFF00u, 0xFFFFFF00u,  //
                                                0xFF0000FFu, 0xFF0000FFu, 0xFFFFFF00u, 0xFFFFFF00u}));
    EXPECT_THROW(input_core::grab(0, 0, 0, 10), std::runtime_error);
}

TEST(WindowCalls, HardeningSetsThePassivePanelStylesAndClickThroughFlipsTheTransparentBit) {
    ProbeWindow probe;
    ASSERT_TRUE(probe.hwnd());
    WinImpl impl;
    const LONG before = GetWindowLongW(probe.hwnd(), GWL_EXSTYLE);
    impl.harden_overlay_window(as_window(probe.hwnd()));
    const LONG hardened = GetWindowLongW(probe.hwnd(), GWL_EXSTYLE);
    const LONG panel = WS_EX_TRANSPARENT | WS_EX_LAYERED | WS_EX_NOACTIVATE | WS_EX_TOOLWINDOW;
    EXPECT_EQ(hardened, before | panel);
    EXPECT_FALSE(impl.set_window_clickthrough(as_window(probe.hwnd()), true)) << "already transparent: no change";
    EXPECT_TRUE(impl.set_window_clickthrough(as_window(probe.hwnd()), false));
    EXPECT_EQ(GetWindowLongW(probe.hwnd(), GWL_EXSTYLE), hardened & ~LONG(WS_EX_TRANSPARENT));
    EXPECT_TRUE(impl.set_window_clickthrough(as_window(probe.hwnd()), true));
    EXPECT_EQ(GetWindowLongW(probe.hwnd(), GWL_EXSTYLE), hardened);
    EXPECT_FALSE(impl.set_window_clickthrough(nullptr, true));
}

TEST(WindowCalls, CaptureExclusionAnswersWhatTheSystemAnswered) {
    ProbeWindow probe;
    ASSERT_TRUE(probe.hwnd());
    WinImpl impl;
    const bool excluded = impl.set_window_capture_excluded(as_window(probe.hwnd()), true);
    DWORD affinity = 0xFFFF;
    const bool readable = GetWindowDisplayAffinity(probe.hwnd(), &affinity);
    if (!excluded) {
        // Refused by the system (Wine refuses every affinity): false, and
        // the window keeps being captured.
        std::cout << "[ note ] this system refuses display affinity: capture exclusion answers false" << std::endl;
        EXPECT_TRUE(!readable || affinity == 0) << affinity;
    } else {
        ASSERT_TRUE(readable);
        EXPECT_EQ(affinity, 0x11u);
        EXPECT_TRUE(impl.set_window_capture_excluded(as_window(probe.hwnd()), false));
        ASSERT_TRUE(GetWindowDisplayAffinity(probe.hwnd(), &affinity));
        EXPECT_EQ(affinity, 0u);
    }
    EXPECT_FALSE(impl.set_window_capture_excluded(nullptr, true));
}

TEST(Duplication, MakingTheBackendGivesTheMonitorsFramesOrFailsWithNoUsableMonitor) {
    try {
        DuplicationCaptureBackend backend;
        // A system that duplicates: the primary monitor's frames.
        EXPECT_EQ(backend.origin(), std::make_pair(0, 0));
        EXPECT_EQ(std::make_pair(backend.width(), backend.height()), input_core::primary_size());
        platform::FramePtr frame;
        wait_until([&] { return (frame = backend.capture_frame()) != nullptr; });
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->width, backend.width());
        backend.close();
        backend.close();
    } catch (const std::runtime_error& e) {
        // Every output refused (Wine does not implement duplication): the
        // output search ends in the one failure the capture loop reports.
        std::cout << "[ note ] desktop duplication refused: " << e.what() << std::endl;
        EXPECT_STREQ(e.what(), "no usable monitor found for desktop duplication");
        // The refusal itself is what the library answered for output 0.
        try {
            win_api::DuplicationDevice* d = win_api::duplication_create(0);
            if (d) win_api::duplication_release(d);
            ADD_FAILURE() << "output 0 opened on a direct try";
        } catch (const std::runtime_error& direct) {
            EXPECT_NE(std::string(direct.what()).find("failed"), std::string::npos) << direct.what();
        }
    }
}

}  // namespace
}  // namespace zephra::platform::win

namespace zephra::platform::win {
namespace {

TEST(DpiAwareness, TheProcessAsksForPerMonitorAwareness) {
    request_dpi_awareness();
    using Get = HRESULT(WINAPI*)(HANDLE, int*);
    const auto get = reinterpret_cast<Get>(
        reinterpret_cast<void*>(GetProcAddress(LoadLibraryW(L"shcore.dll"), "GetProcessDpiAwareness")));
    if (!get) GTEST_SKIP() << "this system cannot report the process's DPI awareness";
    int awareness = -1;
    ASSERT_EQ(get(nullptr, &awareness), S_OK);
    EXPECT_EQ(awareness, win_api::PROCESS_PER_MONITOR_DPI_AWARE);
}

}  // namespace
}  // namespace zephra::platform::win
