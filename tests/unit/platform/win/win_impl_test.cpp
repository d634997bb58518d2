// The Windows implementation's own logic, through the recording stand-ins of
// the user32, dwmapi and shell calls: style bits before and after, display
// affinity, and the two roads of opening a URL.
#include <gtest/gtest.h>

#include <QWindow>

#include <iostream>
#include <sstream>

#include "app/platform/win/win_impl.h"
#include "ui/platform_window.h"

namespace zephra::platform::win {
namespace {

using namespace win_api;

// What the program writes to standard output while it lives.
class CaptureStdout {
public:
    CaptureStdout() { testing::internal::CaptureStdout(); }
    ~CaptureStdout() { text(); }
    std::string text() {
        if (!done_) {
            text_ = testing::internal::GetCapturedStdout();
            done_ = true;
        }
        return text_;
    }

private:
    bool done_ = false;
    std::string text_;
};

class WinImplTest : public ::testing::Test {
protected:
    void SetUp() override {
        standin_windows_reset();
        h = _hwnd_of(&handle);
        ASSERT_NE(h, 0u);
    }
    QWindow window;
    ui::PlatformWindow handle{&window};
    Hwnd h = 0;
    WinImpl impl;
};

TEST_F(WinImplTest, HardeningAddsFourStylesOnceAndFramesSquareBorderless) {
    standin_set_exstyle(h, 0x100);  // a style of its own stays
    impl.harden_overlay_window(&handle);
    EXPECT_EQ(standin_exstyle(h), 0x080800A0 | 0x100);
    impl.harden_overlay_window(&handle);
    EXPECT_EQ(standin_exstyle(h), 0x080800A0 | 0x100);
    const auto attrs = standin_dwm_attributes(h);
    ASSERT_EQ(attrs.size(), 4u);
    EXPECT_EQ(attrs[0], std::make_pair(33u, 1u));
    EXPECT_EQ(attrs[1], std::make_pair(34u, 0xFFFFFFFEu));
    // No frame refresh follows hardening.
    for (const auto& call : standin_window_calls()) EXPECT_EQ(call.find("SetWindowPos"), std::string::npos) << call;
}

TEST_F(WinImplTest, HardenedOverlayPassesMouseUntilClickThroughIsSwitchedOff) {
    impl.harden_overlay_window(&handle);
    standin_window_calls();
    EXPECT_FALSE(impl.set_window_clickthrough(&handle, true));  // already transparent
    EXPECT_EQ(standin_window_calls(), std::vector<std::string>{"GetWindowLongPtrW " + std::to_string(h) + " -20"});
    EXPECT_TRUE(impl.set_window_clickthrough(&handle, false));
    EXPECT_EQ(standin_exstyle(h), 0x080800A0 & ~0x20);
    const auto calls = standin_window_calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[1], "SetWindowLongPtrW " + std::to_string(h) + " -20 " + std::to_string(0x08080080));
    EXPECT_EQ(calls[2], "SetWindowPos " + std::to_string(h) + " 0 0 0 0 0 55");  // flags 0x37
    EXPECT_FALSE(impl.set_window_clickthrough(&handle, false));
    EXPECT_TRUE(impl.set_window_clickthrough(&handle, true));
    EXPECT_EQ(standin_exstyle(h), 0x080800A0);
}

TEST_F(WinImplTest, ClickThroughUsesThe32BitAccessorsWhereNoPointerWidthOnesExist) {
    standin_set_long_ptr_exported(false);
    EXPECT_TRUE(impl.set_window_clickthrough(&handle, true));
    const auto calls = standin_window_calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].rfind("GetWindowLongW", 0), 0u);
    EXPECT_EQ(calls[1].rfind("SetWindowLongW", 0), 0u);
    EXPECT_EQ(standin_exstyle(h), 0x20);
}

TEST_F(WinImplTest, RejectedCornerAttributeStillSetsTheBorderColourSilently) {
    standin_refuse_dwm_attribute(33);
    CaptureStdout out;
    impl.harden_overlay_window(&handle);
    const auto attrs = standin_dwm_attributes(h);
    ASSERT_EQ(attrs.size(), 1u);
    EXPECT_EQ(attrs[0].first, 34u);
    EXPECT_EQ(out.text(), "");
}

TEST_F(WinImplTest, UnreachableCallsPrintTheirLineAndFailSoftly) {
    struct Case {
        const char* function;
        const char* line;
    } cases[] = {
        {"GetWindowLongW", "[_platform/_windows] harden_overlay_window (exstyle) failed: "},
        {"SetWindowDisplayAffinity", "[_platform/_windows] set_window_capture_excluded failed: "},
        {"GetWindowLongPtrW", "[_platform/_windows] set_window_clickthrough failed: "},
        {"SetWindowPos", "[_platform/_windows] set_window_clickthrough failed: "},
        {"DwmSetWindowAttribute", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.function);
        standin_windows_reset();
        standin_make_unreachable(c.function);
        CaptureStdout out;
        impl.harden_overlay_window(&handle);
        const bool excluded = impl.set_window_capture_excluded(&handle, true);
        const bool through = impl.set_window_clickthrough(&handle, false);
        EXPECT_EQ(excluded, std::string(c.function) != "SetWindowDisplayAffinity");
        if (std::string(c.function) == "GetWindowLongPtrW" || std::string(c.function) == "SetWindowPos") {
            EXPECT_FALSE(through);
        }
        if (c.line) {
            EXPECT_NE(out.text().find(c.line), std::string::npos) << out.text();
        } else {
            EXPECT_EQ(out.text().find("harden"), std::string::npos) << out.text();
        }
        // A failed hardening style step skips the frame step.
        if (std::string(c.function) == "GetWindowLongW") {
            EXPECT_TRUE(standin_dwm_attributes(h).empty());
        }
    }
}

TEST_F(WinImplTest, CaptureExclusionSetsTheDisplayAffinity) {
    EXPECT_TRUE(impl.set_window_capture_excluded(&handle, true));
    EXPECT_EQ(standin_affinity(h), 0x11u);
    EXPECT_TRUE(impl.set_window_capture_excluded(&handle, false));
    EXPECT_EQ(standin_affinity(h), 0u);
    standin_refuse_affinity(true);
    CaptureStdout out;
    EXPECT_FALSE(impl.set_window_capture_excluded(&handle, true));
    EXPECT_EQ(out.text(), "");  // a refusal is an answer, not a failure line
}

TEST_F(WinImplTest, WindowWithoutNativeHandleGetsNothingAndNoLine) {
    CaptureStdout out;
    EXPECT_FALSE(impl.set_window_capture_excluded(nullptr, true));
    EXPECT_FALSE(impl.set_window_clickthrough(nullptr, true));
    impl.harden_overlay_window(nullptr);
    EXPECT_TRUE(standin_window_calls().empty());
    EXPECT_EQ(out.text(), "");
}

TEST_F(WinImplTest, PlainAnswersOfTheRestOfTheContract) {
    for (Permission p : kAllPermissions) {
        EXPECT_EQ(impl.permission_status(p), Status::granted);
        impl.request_permission(p);
        impl.open_privacy_settings(p);
    }
    EXPECT_FALSE(impl.perform_native_drag({{1, 1}, {2, 2}}, "left"));
    EXPECT_FALSE(impl.post_left_mouse_down(1, 1));
    EXPECT_FALSE(impl.post_left_mouse_dragged(1, 1));
    EXPECT_FALSE(impl.post_left_mouse_up(1, 1));
    EXPECT_FALSE(impl.perform_native_double_click(1, 1, "left"));
    EXPECT_TRUE(standin_shell_opened().empty());
}

TEST_F(WinImplTest, UrlGoesToTheShellThenToTheInterpreterEscaped) {
    const std::string url = "https://example.com/q?a=1&b=(2)|\"x\"%PATH%^<>";
    EXPECT_FALSE(impl.open_default_browser(" \t "));
    EXPECT_TRUE(standin_shell_opened().empty());
    EXPECT_TRUE(standin_interpreter_runs().empty());

    EXPECT_TRUE(impl.open_default_browser("  " + url + "\n"));
    EXPECT_EQ(standin_shell_opened(), std::vector<std::string>{url});
    EXPECT_TRUE(standin_interpreter_runs().empty());

    standin_shell_script(false, true);
    EXPECT_TRUE(impl.open_default_browser(url));
    ASSERT_EQ(standin_interpreter_runs().size(), 1u);
    EXPECT_EQ(standin_interpreter_runs()[0],
              "/d /c start \"\" https://example.com/q?a=1^&b=^(2^)^|^\"x^\"^%PATH^%^^^<^>");

    standin_shell_script(false, false);
    EXPECT_FALSE(impl.open_default_browser(url));

    // A switch of the start command never reaches the interpreter.
    standin_shell_script(false, true);
    EXPECT_FALSE(impl.open_default_browser("/B calc"));
    EXPECT_EQ(standin_interpreter_runs().size(), 2u);
}

}  // namespace
}  // namespace zephra::platform::win

namespace zephra::platform::win {
namespace {

TEST(WinThroughFacade, SelectedImplementationAnswersTheFacade) {
    standin_windows_reset();
    set_impl_for_tests(select_implementation(System::Windows, [] { return std::make_unique<WinImpl>(); }));
    EXPECT_STREQ(impl().name(), "_windows");
    EXPECT_TRUE(ensure_microphone_access(0.1));
    QWindow w;
    ui::PlatformWindow w_handle{&w};
    EXPECT_TRUE(set_window_capture_excluded(&w_handle, true));
    EXPECT_EQ(standin_affinity(_hwnd_of(&w_handle)), 0x11u);
    EXPECT_FALSE(perform_native_double_click(1, 1));
    set_impl_for_tests(nullptr);
}

}  // namespace
}  // namespace zephra::platform::win
