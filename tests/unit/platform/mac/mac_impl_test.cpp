// The macOS implementation's own logic through the recording stand-ins of
// AppKit, Quartz, IOKit and AVFoundation: capture exclusion and its change
// event, overlay hardening, permission answers per query result, requests
// that fall back to the privacy pane, openers, mouse-event sequences, the
// microphone wait, popup panels, the layout pin and the Dock icon.
#include <gtest/gtest.h>

#include <QWindow>

#include <chrono>
#include <filesystem>
#include <thread>

#include "app/platform/mac/mac_impl.h"
#include "support/temp_home.h"
#include "ui/platform_window.h"

namespace zephra::platform::mac {
namespace {

using namespace mac_api;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

class MacImplTest : public ::testing::Test {
protected:
    void SetUp() override {
        standin_native_reset();
        standin_quartz_reset();
        view = static_cast<std::uintptr_t>(window.winId());
        StandinWindow w;
        w.number = 42;
        standin_add_window(view, w);
        auto& ex = excluded_windows();
        std::lock_guard l(ex.lock);
        ex.windows.clear();
        ex.changed.clear();
        impl.set_sleeper_for_tests([](double) {});
    }
    std::set<long> excluded() {
        auto& ex = excluded_windows();
        std::lock_guard l(ex.lock);
        return ex.windows;
    }
    bool take_changed() {
        auto& ex = excluded_windows();
        std::lock_guard l(ex.lock);
        const bool was = ex.changed.is_set();
        ex.changed.clear();
        return was;
    }
    QWindow window;
    ui::PlatformWindow handle{&window};
    std::uintptr_t view = 0;
    MacImpl impl;
};

TEST_F(MacImplTest, ExclusionSetsSharingTypeAndChangesTheSetOnlyOnRealChanges) {
    EXPECT_TRUE(impl.set_window_capture_excluded(&handle, true));
    EXPECT_EQ(standin_window(view).sharing_type, 0);
    EXPECT_EQ(excluded(), std::set<long>{42});
    EXPECT_TRUE(take_changed());
    EXPECT_TRUE(impl.set_window_capture_excluded(&handle, true));
    EXPECT_FALSE(take_changed());  // twice: one change only
    EXPECT_TRUE(impl.set_window_capture_excluded(&handle, false));
    EXPECT_EQ(standin_window(view).sharing_type, 1);
    EXPECT_TRUE(excluded().empty());
    EXPECT_TRUE(take_changed());
    EXPECT_TRUE(impl.set_window_capture_excluded(&handle, false));
    EXPECT_FALSE(take_changed());  // never excluded: no change
}

TEST_F(MacImplTest, ExclusionWithoutNativeWindowOrWithAFailingCallLeavesTheSet) {
    EXPECT_FALSE(impl.set_window_capture_excluded(nullptr, true));
    QWindow unknown;  // its view has no AppKit window
    ui::PlatformWindow unknown_handle{&unknown};
    EXPECT_FALSE(impl.set_window_capture_excluded(&unknown_handle, true));
    standin_fail_call("setSharingType", "NSInternalInconsistencyException");
    CaptureStdout();
    EXPECT_FALSE(impl.set_window_capture_excluded(&handle, true));
    EXPECT_EQ(GetCapturedStdout(),
              "[_platform/_macos] setSharingType_ failed: NSInternalInconsistencyException\n");
    EXPECT_TRUE(excluded().empty());
    EXPECT_FALSE(take_changed());
}

TEST_F(MacImplTest, WindowCreatedLaterIsExcludedToo) {
    EXPECT_TRUE(impl.set_window_capture_excluded(&handle, true));
    QWindow later;
    ui::PlatformWindow later_handle{&later};
    StandinWindow w;
    w.number = 77;
    standin_add_window(static_cast<std::uintptr_t>(later.winId()), w);
    EXPECT_TRUE(impl.set_window_capture_excluded(&later_handle, true));
    EXPECT_EQ(excluded(), (std::set<long>{42, 77}));
    EXPECT_EQ(standin_window(static_cast<std::uintptr_t>(later.winId())).sharing_type, 0);
}

TEST_F(MacImplTest, HardeningLeavesSharingAloneAndClickThroughIgnoresMouse) {
    impl.harden_overlay_window(&handle);
    const auto w = standin_window(view);
    EXPECT_EQ(w.level, 25);
    EXPECT_FALSE(w.hides_on_deactivate);
    EXPECT_FALSE(w.can_hide);
    EXPECT_EQ(w.sharing_type, 1);
    EXPECT_TRUE(impl.set_window_clickthrough(&handle, true));
    EXPECT_TRUE(standin_window(view).ignores_mouse);
    EXPECT_TRUE(impl.set_window_clickthrough(&handle, false));
    EXPECT_FALSE(standin_window(view).ignores_mouse);
    standin_fail_call("setIgnoresMouseEvents", "boom");
    CaptureStderr();
    EXPECT_FALSE(impl.set_window_clickthrough(&handle, true));
    EXPECT_EQ(GetCapturedStderr(), "[_platform/_macos] set_window_clickthrough failed: boom\n");
    standin_missing_framework("AppKit", "No module named AppKit");
    CaptureStderr();
    impl.harden_overlay_window(&handle);
    EXPECT_FALSE(impl.set_window_capture_excluded(&handle, true));
    EXPECT_EQ(GetCapturedStderr(), "[_platform/_macos] failed to import AppKit: No module named AppKit\n"
                                   "[_platform/_macos] failed to import AppKit: No module named AppKit\n");
}

TEST_F(MacImplTest, PermissionAnswersFollowEachQueryTable) {
    struct Row {
        Permission p;
        const char* call;
        std::int64_t value;
        Status expected;
    } rows[] = {
        {Permission::SCREEN_RECORDING, "CGPreflightScreenCaptureAccess", 1, Status::granted},
        {Permission::SCREEN_RECORDING, "CGPreflightScreenCaptureAccess", 0, Status::denied},
        {Permission::ACCESSIBILITY, "AXIsProcessTrusted", 1, Status::granted},
        {Permission::ACCESSIBILITY, "AXIsProcessTrusted", 0, Status::denied},
        {Permission::INPUT_MONITORING, "IOHIDCheckAccess", 0, Status::granted},
        {Permission::INPUT_MONITORING, "IOHIDCheckAccess", 1, Status::denied},
        {Permission::INPUT_MONITORING, "IOHIDCheckAccess", 2, Status::unknown},
        {Permission::INPUT_MONITORING, "IOHIDCheckAccess", 7, Status::unknown},
        {Permission::MICROPHONE, "authorizationStatusForMediaType", 0, Status::unknown},
        {Permission::MICROPHONE, "authorizationStatusForMediaType", 1, Status::denied},
        {Permission::MICROPHONE, "authorizationStatusForMediaType", 2, Status::denied},
        {Permission::MICROPHONE, "authorizationStatusForMediaType", 3, Status::granted},
        {Permission::MICROPHONE, "authorizationStatusForMediaType", 4, Status::unknown},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.call) + " " + std::to_string(r.value));
        standin_answer(r.call, r.value);
        EXPECT_EQ(impl.permission_status(r.p), r.expected);
    }
    // The input-monitoring query asks for the listen-event access.
    standin_native_calls();
    impl.permission_status(Permission::INPUT_MONITORING);
    EXPECT_EQ(standin_native_calls(), std::vector<std::string>{"IOHIDCheckAccess 1"});
}

TEST_F(MacImplTest, PermissionQueriesThatCannotAnswerSayUnknown) {
    struct Row {
        Permission p;
        const char* framework;
        const char* call;
    } rows[] = {
        {Permission::SCREEN_RECORDING, "Quartz", "CGPreflightScreenCaptureAccess"},
        {Permission::ACCESSIBILITY, "ApplicationServices", "AXIsProcessTrusted"},
        {Permission::INPUT_MONITORING, "IOKit", "IOHIDCheckAccess"},
        {Permission::MICROPHONE, "AVFoundation", "authorizationStatusForMediaType"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.call);
        standin_native_reset();
        standin_fail_call(r.call, "not offered", true);
        EXPECT_EQ(impl.permission_status(r.p), Status::unknown);
        standin_fail_call(r.call, "query failed");
        EXPECT_EQ(impl.permission_status(r.p), Status::unknown);
        standin_native_reset();
        standin_missing_framework(r.framework, "cannot load");
        CaptureStderr();
        EXPECT_EQ(impl.permission_status(r.p), Status::unknown);
        EXPECT_EQ(GetCapturedStderr(), std::string("[_platform/_macos] failed to import ") + r.framework +
                                           ": cannot load\n");
    }
}

TEST_F(MacImplTest, RequestsPromptWhereTheSystemCanElseOpenThePane) {
    impl.request_permission(Permission::SCREEN_RECORDING);
    EXPECT_EQ(standin_native_calls(), std::vector<std::string>{"CGRequestScreenCaptureAccess"});
    impl.request_permission(Permission::MICROPHONE);
    EXPECT_EQ(standin_native_calls(), std::vector<std::string>{"requestAccessForMediaType"});
    impl.request_permission(Permission::ACCESSIBILITY);
    EXPECT_EQ(standin_native_calls(),
              std::vector<std::string>{
                  "openURL x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility"});
    impl.request_permission(Permission::INPUT_MONITORING);
    EXPECT_EQ(standin_native_calls(),
              std::vector<std::string>{
                  "openURL x-apple.systempreferences:com.apple.preference.security?Privacy_ListenEvent"});

    standin_fail_call("CGRequestScreenCaptureAccess", "not offered", true);
    CaptureStdout();
    impl.request_permission(Permission::SCREEN_RECORDING);
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_EQ(standin_native_calls().back(),
              "openURL x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture");
    standin_fail_call("requestAccessForMediaType", "exploded");
    CaptureStdout();
    impl.request_permission(Permission::MICROPHONE);
    EXPECT_EQ(GetCapturedStdout(), "[_platform/_macos] requestAccessForMediaType (audio) failed: exploded\n");
    EXPECT_EQ(standin_native_calls().back(),
              "openURL x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone");
}

TEST_F(MacImplTest, OpenersUseTheWorkspaceThenTheOpenCommand) {
    EXPECT_FALSE(impl.open_default_browser(" \n "));
    EXPECT_TRUE(standin_native_calls().empty());
    EXPECT_TRUE(impl.open_default_browser(" https://example.com/?a=1&b=2 "));
    EXPECT_EQ(standin_native_calls(), std::vector<std::string>{"openURL https://example.com/?a=1&b=2"});
    standin_answer("openURL", 0);
    EXPECT_FALSE(impl.open_default_browser("https://example.com"));  // the workspace's own answer

    // The workspace raising hands over to "open", found on the search path.
    test::TempDir bin("bin");
    const auto log = bin / "open.log";
    test::write_file(bin / "open", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + log.string() + "'\n");
    std::filesystem::permissions(bin / "open", std::filesystem::perms::owner_all);
    const std::string old_path = std::getenv("PATH");
    ::setenv("PATH", (bin.path().string() + ":" + old_path).c_str(), 1);
    standin_fail_call("openURL", "bad URL");
    CaptureStderr();
    EXPECT_TRUE(impl.open_default_browser("https://example.com/?q=a b&c"));
    EXPECT_EQ(GetCapturedStderr(), "[_platform/_macos] NSWorkspace.openURL failed: bad URL\n");
    for (int i = 0; i < 200 && test::read_file(log).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(test::read_file(log), "https://example.com/?q=a b&c\n");
    // An option of "open" is never handed to it.
    std::filesystem::remove(log);
    CaptureStderr();
    EXPECT_FALSE(impl.open_default_browser("-a Calculator"));
    EXPECT_NE(GetCapturedStderr().find("open(1) failed: a location may not start with '-'"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(log));
    ::setenv("PATH", old_path.c_str(), 1);
}

TEST_F(MacImplTest, MouseEventsPostInOrderWithClickStates) {
    EXPECT_TRUE(impl.perform_native_drag({{10, 20}, {30, 40}, {50, 60}}, "left"));
    std::vector<std::string> kinds;
    for (const auto& c : standin_quartz_calls())
        if (c.rfind("mouse", 0) == 0) kinds.push_back(c);
    EXPECT_EQ(kinds, (std::vector<std::string>{"mouse 5 10 20 0", "mouse 1 10 20 0", "mouse 6 30 40 0",
                                               "mouse 6 50 60 0", "mouse 2 50 60 0"}));
    standin_quartz_reset();
    EXPECT_TRUE(impl.perform_native_double_click(7, 8, "left"));
    std::vector<std::string> seq;
    for (const auto& c : standin_quartz_calls())
        if (c.rfind("mouse", 0) == 0 || c.rfind("field", 0) == 0) seq.push_back(c);
    EXPECT_EQ(seq, (std::vector<std::string>{"mouse 5 7 8 0", "mouse 1 7 8 0", "field 1 1", "mouse 2 7 8 0",
                                             "field 1 1", "mouse 1 7 8 0", "field 1 2", "mouse 2 7 8 0",
                                             "field 1 2"}));
    standin_quartz_reset();
    EXPECT_FALSE(impl.perform_native_drag({{1, 1}}, "left"));
    EXPECT_FALSE(impl.perform_native_drag({{1, 1}, {2, 2}}, "right"));
    EXPECT_FALSE(impl.perform_native_double_click(1, 1, "right"));
    EXPECT_TRUE(standin_quartz_calls().empty());
    // A dragged event that fails releases the button at the last point.
    standin_quartz_reset({}, 3);
    EXPECT_FALSE(impl.perform_native_drag({{1, 1}, {2, 2}, {3, 3}}, "left"));
    EXPECT_EQ(standin_quartz_calls().back(), "release");
    bool released = false;
    for (const auto& c : standin_quartz_calls()) released |= c == "mouse 2 3 3 0";
    EXPECT_TRUE(released);
    standin_quartz_reset("Quartz missing");
    EXPECT_FALSE(impl.post_left_mouse_down(1, 1));
}

TEST_F(MacImplTest, MicrophoneWaitAnswersFromStatusOrTheUsersReply) {
    standin_answer("authorizationStatusForMediaType", 3);
    EXPECT_TRUE(impl.request_microphone_access_blocking(30));
    standin_answer("authorizationStatusForMediaType", 2);
    EXPECT_FALSE(impl.request_microphone_access_blocking(30));
    standin_answer("authorizationStatusForMediaType", 1);
    EXPECT_FALSE(impl.request_microphone_access_blocking(30));

    standin_answer("authorizationStatusForMediaType", 0);
    standin_microphone_answer(true, 3);
    EXPECT_TRUE(impl.request_microphone_access_blocking(5));
    standin_answer("authorizationStatusForMediaType", 0);
    standin_microphone_answer(false, 2);
    EXPECT_FALSE(impl.request_microphone_access_blocking(5));
    // No answer: the status is read again once the time is up (at once for 0).
    standin_answer("authorizationStatusForMediaType", 0);
    standin_microphone_answer(std::nullopt, 3);
    EXPECT_TRUE(impl.request_microphone_access_blocking(0));
    standin_answer("authorizationStatusForMediaType", 0);
    standin_microphone_answer(std::nullopt, 0);
    EXPECT_FALSE(impl.request_microphone_access_blocking(-1));
    standin_fail_call("authorizationStatusForMediaType", "gone");
    CaptureStderr();
    EXPECT_FALSE(impl.request_microphone_access_blocking(1));
    EXPECT_EQ(GetCapturedStderr(), "[_platform/_macos] request_microphone_access_blocking failed: gone\n");
}

TEST_F(MacImplTest, PopupPanelIsConfiguredOnlyWhenItIsAPanel) {
    CaptureStderr();
    impl.setup_popup_panel(&handle);
    EXPECT_EQ(GetCapturedStderr(), "[_platform/_macos] setup_popup_panel: not an NSPanel\n");
    EXPECT_EQ(standin_window(view).level, 0);
    StandinWindow panel;
    panel.panel = true;
    panel.style_mask = 1;
    standin_add_window(view, panel);
    CaptureStdout();
    impl.setup_popup_panel(&handle);
    EXPECT_EQ(GetCapturedStdout(), "[_platform/_macos] setup_popup_panel: configured OK\n");
    const auto w = standin_window(view);
    EXPECT_EQ(w.style_mask, 129u);
    EXPECT_EQ(w.level, 3);
    EXPECT_FALSE(w.hides_on_deactivate);
    standin_native_calls();
    impl.bring_popup_to_front(&handle);
    EXPECT_EQ(standin_native_calls(), (std::vector<std::string>{"setLevel " + std::to_string(view) + " 3",
                                                                "makeKeyAndOrderFront " + std::to_string(view)}));
}

TEST_F(MacImplTest, KeyboardLayoutIsPinnedOnceAndConversionStaysOnTheMainThread) {
    impl.pin_keyboard_layout_for_listener();
    impl.pin_keyboard_layout_for_listener();
    int copies = 0;
    for (const auto& c : standin_native_calls()) copies += c == "copyKeyboardLayout";
    EXPECT_EQ(copies, 1);
    // The listener reads the snapshot from now on, never the system.
    EXPECT_EQ(listener_keyboard_layout().keyboard_type, 40u);
    EXPECT_TRUE(standin_native_calls().empty());
    auto convert = [] { return SystemEventFields{8, 1234}; };
    EXPECT_EQ(listener_convert_event(convert).subtype, 8);
    SystemEventFields off_main;
    std::thread([&] { off_main = listener_convert_event(convert); }).join();
    EXPECT_EQ(off_main.subtype, -1);
    EXPECT_EQ(off_main.data, 0);
}

TEST_F(MacImplTest, DockPolicyAndIconFollowTheBundle) {
    test::TempDir bundle("bundle");
    const auto resources = bundle / "Zephra.app/Contents/Resources";
    test::write_file(resources / "AppIcon.icns", "icns");
    impl.set_executable_path_for_tests((bundle / "Zephra.app/Contents/MacOS/zephra").string());
    EXPECT_EQ(impl.bundle_icon_path(), (resources / "AppIcon.icns").lexically_normal().string());
    standin_add_image((resources / "AppIcon.icns").lexically_normal().string(), 1024, 1024);
    standin_native_calls();
    EXPECT_TRUE(impl.sync_mac_application_icon());
    auto calls = standin_native_calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0], "setApplicationIconImage 0");
    EXPECT_EQ(calls[1].rfind("setSize 1 1024 1024", 0), 0u);
    EXPECT_EQ(calls[2], "setApplicationIconImage 1");

    // With an asset catalog beside the icon only the image is cleared.
    test::write_file(resources / "Assets.car", "car");
    EXPECT_TRUE(impl.sync_mac_application_icon());
    EXPECT_EQ(standin_native_calls(), std::vector<std::string>{"setApplicationIconImage 0"});

    // A policy that does not become regular leaves the icon alone.
    standin_answer("activationPolicy", 1);
    EXPECT_FALSE(impl.restore_dock_activation_policy());
    EXPECT_EQ(standin_native_calls(), (std::vector<std::string>{"setActivationPolicy 0", "activationPolicy"}));
    standin_answer("activationPolicy", 0);
    EXPECT_TRUE(impl.restore_dock_activation_policy());
    EXPECT_EQ(standin_native_calls().back(), "setApplicationIconImage 0");

    impl.set_executable_path_for_tests("/usr/bin/zephra");
    EXPECT_EQ(impl.bundle_icon_path(), "");
}

}  // namespace
}  // namespace zephra::platform::mac

namespace zephra::platform::mac {
namespace {

// Through the facade: the macOS implementation answers, the microphone wait
// is the blocking request, the extras are reachable; a loader that fails
// leaves the fallback with one line.
TEST(MacThroughFacade, SelectedImplementationAnswersTheFacade) {
    mac_api::standin_native_reset();
    EXPECT_EQ(mac_extras(), nullptr);  // this system selects the fallback
    auto chosen = select_implementation(System::MacOS, [] { return std::make_unique<MacImpl>(); });
    EXPECT_STREQ(chosen->name(), "_macos");
    set_impl_for_tests(std::move(chosen));
    ASSERT_NE(mac_extras(), nullptr);
    mac_api::standin_answer("authorizationStatusForMediaType", 3);
    EXPECT_TRUE(ensure_microphone_access(0.1));
    mac_api::standin_answer("authorizationStatusForMediaType", 2);
    EXPECT_FALSE(ensure_microphone_access(0.1));
    mac_api::standin_answer("AXIsProcessTrusted", 0);
    EXPECT_EQ(permission_status(Permission::ACCESSIBILITY), Status::denied);
    set_impl_for_tests(nullptr);

    testing::internal::CaptureStderr();
    auto fallback = select_implementation(System::MacOS, []() -> std::unique_ptr<PlatformImpl> {
        throw std::runtime_error("AppKit bridge missing");
    });
    EXPECT_STREQ(fallback->name(), "_posix");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[_platform] _macos impl failed to load (AppKit bridge missing); falling back to _posix\n");
}

}  // namespace
}  // namespace zephra::platform::mac
