// The facade on a system without a dedicated implementation, and without a
// display: every operation answers its plain value and none throws.
#include <gtest/gtest.h>

#include <QWindow>

#include <memory>
#include <stdexcept>

#include "app/platform/pane_shutter.h"
#include "app/platform/platform.h"
#include "app/platform/posix/posix_impl.h"
#include "ui/platform_window.h"

namespace zephra::platform {
namespace {

TEST(PlatformFacade, EveryOperationAnswersWithoutADisplay) {
    ::unsetenv("DISPLAY");
    set_impl_for_tests(nullptr);
    EXPECT_STREQ(impl().name(), "_posix");
    QWindow window;  // offscreen platform: no X window behind it
    ui::PlatformWindow handle(&window);
    for (WindowHandle* w : {static_cast<WindowHandle*>(nullptr), handle.handle()}) {
        EXPECT_FALSE(set_window_capture_excluded(w, true));
        EXPECT_FALSE(set_window_capture_excluded(w, false));
        harden_overlay_window(w);
        set_overlay_stays_visible_when_inactive(w);
        EXPECT_FALSE(set_window_clickthrough(w, true));
        EXPECT_FALSE(set_window_clickthrough(w, false));
        EXPECT_FALSE(set_pane_shutter_button_enabled(w, false));
        EXPECT_FALSE(set_pane_shutter_button_enabled(w, true));
    }
    for (Permission p : kAllPermissions) {
        EXPECT_EQ(permission_status(p), Status::granted) << permission_value(p);
        request_permission(p);
        open_privacy_settings(p);
    }
    EXPECT_TRUE(ensure_microphone_access(0.1));
    EXPECT_FALSE(open_default_browser("   "));
    pin_keyboard_layout_for_listener();
    pin_keyboard_layout_for_listener();
    EXPECT_FALSE(perform_native_drag({{1, 2}, {3, 4}}));
    EXPECT_FALSE(perform_native_drag({{1, 2}}));
    EXPECT_FALSE(post_left_mouse_down(1, 2));
    EXPECT_FALSE(post_left_mouse_dragged(1, 2));
    EXPECT_FALSE(post_left_mouse_up(1, 2));
    EXPECT_FALSE(perform_native_double_click(1, 2));
    EXPECT_FALSE(perform_native_double_click(1, 2, "right"));
    // No screen to capture: the one operation allowed to throw does.
    EXPECT_THROW(make_capture_backend(20), std::runtime_error);
    EXPECT_FALSE(pane_shutter::zoom_window(nullptr));
}

TEST(PlatformFacade, PermissionAndStatusTexts) {
    EXPECT_STREQ(permission_value(Permission::SCREEN_RECORDING), "screen_recording");
    EXPECT_STREQ(permission_value(Permission::ACCESSIBILITY), "accessibility");
    EXPECT_STREQ(permission_value(Permission::INPUT_MONITORING), "input_monitoring");
    EXPECT_STREQ(permission_value(Permission::MICROPHONE), "microphone");
    EXPECT_STREQ(status_text(Status::granted), "granted");
    EXPECT_STREQ(status_text(Status::denied), "denied");
    EXPECT_STREQ(status_text(Status::unknown), "unknown");
}

// A throwing implementation becomes the failure value plus one line.
class ThrowingImpl final : public PlatformImpl {
public:
    const char* name() const override { return "throwing"; }
    [[noreturn]] static void boom() { throw std::runtime_error("boom"); }
    bool set_window_capture_excluded(WindowHandle*, bool) override { boom(); }
    void harden_overlay_window(WindowHandle*) override { boom(); }
    void set_overlay_stays_visible_when_inactive(WindowHandle*) override { boom(); }
    bool set_window_clickthrough(WindowHandle*, bool) override { boom(); }
    Status permission_status(Permission) override { boom(); }
    void request_permission(Permission) override { boom(); }
    void open_privacy_settings(Permission) override { boom(); }
    bool open_default_browser(const std::string&) override { boom(); }
    std::unique_ptr<CaptureBackend> make_capture_backend(int) override { boom(); }
    void pin_keyboard_layout_for_listener() override { boom(); }
    bool perform_native_drag(const std::vector<Point>&, const std::string&) override { boom(); }
    bool post_left_mouse_down(int, int) override { boom(); }
    bool post_left_mouse_dragged(int, int) override { boom(); }
    bool post_left_mouse_up(int, int) override { boom(); }
    bool perform_native_double_click(int, int, const std::string&) override { boom(); }
    bool has_blocking_microphone_request() const override { return true; }
    bool request_microphone_access_blocking(double) override { boom(); }
};

TEST(PlatformFacade, FailuresBecomeTheirPlainValue) {
    set_impl_for_tests(std::make_unique<ThrowingImpl>());
    testing::internal::CaptureStdout();
    EXPECT_FALSE(set_window_clickthrough(nullptr, true));
    EXPECT_EQ(permission_status(Permission::ACCESSIBILITY), Status::unknown);
    EXPECT_FALSE(open_default_browser("https://example.com"));
    harden_overlay_window(nullptr);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out,
              "[_platform] set_window_clickthrough failed: boom\n"
              "[_platform] permission_status failed: boom\n"
              "[_platform] open_default_browser failed: boom\n"
              "[_platform] harden_overlay_window failed: boom\n");
    EXPECT_FALSE(ensure_microphone_access());
    EXPECT_THROW(make_capture_backend(1), std::runtime_error);
    set_impl_for_tests(nullptr);
}

TEST(PlatformFacade, NativeImplementationThatFailsToLoadFallsBack) {
    testing::internal::CaptureStderr();
    auto chosen = select_implementation(System::MacOS, []() -> std::unique_ptr<PlatformImpl> {
        throw std::runtime_error("AppKit missing");
    });
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[_platform] _macos impl failed to load (AppKit missing); falling back to _posix\n");
    EXPECT_STREQ(chosen->name(), "_posix");
    EXPECT_EQ(chosen->permission_status(Permission::SCREEN_RECORDING), Status::granted);

    testing::internal::CaptureStderr();
    chosen = select_implementation(System::Windows, []() -> std::unique_ptr<PlatformImpl> {
        throw std::runtime_error("user32 missing");
    });
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[_platform] _windows impl failed to load (user32 missing); falling back to _posix\n");
    EXPECT_STREQ(chosen->name(), "_posix");
}

}  // namespace
}  // namespace zephra::platform
