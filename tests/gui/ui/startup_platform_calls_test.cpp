// The program's start-up path (the window opened as the program opens it,
// then its tray) with the macOS and the Windows implementations of the
// platform layer selected, their system calls answered by the recording
// stand-ins: every platform call of the windows on screen reaches the
// layer. Capture exclusion on show and after a streamer-mode change,
// overlay hardening, the input-monitoring status behind the permission page
// and the record button (denied and granted), the explanation box's panel and foreground calls,
// the recording bar's stay-visible call, and the tray's menu-bar icon.

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTest>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "app/data/user_options.h"
#include "app/platform/mac/mac_api.h"
#include "app/platform/mac/mac_impl.h"
#include "app/platform/platform.h"
#include "app/platform/win/win_api.h"
#include "app/platform/win/win_impl.h"
#include "support/program_window.h"
#include "support/tray_host.h"
#include "ui/app_entry.h"
#include "ui/chat/chat_widget_input.h"
#include "ui/dialogs/settings_dialog.h"
#include "ui/overlays/desk_control_overlay.h"
#include "ui/overlays/todo_overlay.h"
#include "ui/pages/mac_permissions_page.h"
#include "ui/screen_record/explain_dialog.h"
#include "ui/screen_record/rec_panel.h"
#include "ui/style/host_os.h"

namespace zephra::ui {
namespace {

namespace mac_api = platform::mac_api;
namespace win_api = platform::win_api;

std::string id_of(QWidget* w) { return std::to_string(w->winId()); }

// The largest size the icon offers.
int largest_side(const QIcon& icon) {
    int side = 0;
    for (const QSize& s : icon.availableSizes()) side = std::max({side, s.width(), s.height()});
    return side;
}

struct StartupPlatformCalls : test::ProgramWindow {
    test::TrayHost tray_host;  // before the program first asks for a tray
    std::vector<std::string> mac_calls;  // every stand-in call so far

    void TearDown() override {
        // The tray is the application's child; it goes while the
        // application still works (a widget deleted by its destructor
        // would not).
        QSystemTrayIcon* tray = window ? window->tray() : nullptr;
        test::ProgramWindow::TearDown();
        delete tray;
        user_options::set_streamer_mode(false);
        platform::set_impl_for_tests(nullptr);
        set_host_os_for_tests(std::nullopt);
        mac_api::standin_native_reset();
        win_api::standin_windows_reset();
    }

    // Opens the window and its tray through the program's start-up functions.
    void start_program() {
        ASSERT_TRUE(tray_host.ok());
        open_window_signed_in({"Trip plans"});
        install_tray_and_dock(*qApp, *window, _resolve_branded_icon(false), false);
    }

    bool mac_called(const std::string& call) {
        for (auto& c : mac_api::standin_native_calls()) mac_calls.push_back(std::move(c));
        return std::find(mac_calls.begin(), mac_calls.end(), call) != mac_calls.end();
    }
    bool wait_for_mac_call(const std::string& call) {
        return test::wait_until([&] { return mac_called(call); }, 5000);
    }
};

TEST_F(StartupPlatformCalls, MacOsWindowsAndPermissionsGoThroughTheMacImplementation) {
    set_host_os_for_tests(HostOs::Mac);
    mac_api::standin_native_reset();
    mac_api::StandinWindow any;
    any.panel = true;  // the explanation box is a panel there
    mac_api::standin_adopt_unknown_views(any);
    mac_api::standin_answer("CGPreflightScreenCaptureAccess", 1);
    mac_api::standin_answer("AXIsProcessTrusted", 1);
    mac_api::standin_answer("IOHIDCheckAccess", 1);  // input monitoring denied
    platform::set_impl_for_tests(platform::select_implementation(
        platform::System::MacOS, [] { return std::make_unique<platform::mac::MacImpl>(); }));
    start_program();

    // The permission page asked the system and shows; "later" leads on.
    auto* page = window->findChild<MacPermissionsPage*>();
    ASSERT_NE(page, nullptr);
    EXPECT_TRUE(mac_called("IOHIDCheckAccess 1"));
    QTest::mouseClick(page->later_btn, Qt::LeftButton);
    ASSERT_TRUE(test::wait_until([&] { return window->chat() && window->chat()->current_conversation(); }));

    // The record button was built with the denied permission.
    ChatLineEdit* input = window->chat()->input();
    input->setEnabled(true);
    EXPECT_FALSE(input->record_btn->isEnabled());
    EXPECT_FALSE(input->record_btn->toolTip().isEmpty());

    // Both overlays: hardened and hidden from capture on show.
    TodoOverlay* todo = window->todo_overlay();
    DeskControlOverlay* strip = window->desk_control_overlay();
    todo->activate();
    strip->fade_in();
    ASSERT_TRUE(test::wait_until([&] { return todo->isVisible() && strip->isVisible(); }));
    for (QWidget* w : std::initializer_list<QWidget*>{todo, strip}) {
        SCOPED_TRACE(w->objectName().toStdString());
        EXPECT_TRUE(wait_for_mac_call("setLevel " + id_of(w) + " 25"));
        EXPECT_TRUE(mac_called("setCanHide " + id_of(w) + " 0"));
        EXPECT_TRUE(mac_called("setSharingType " + id_of(w) + " 0"));
    }

    // The recording bar stays visible while the program is inactive.
    FloatingRecorderBar bar;
    bar.show();
    EXPECT_TRUE(wait_for_mac_call("setHidesOnDeactivate " + id_of(&bar) + " 0"));
    EXPECT_TRUE(mac_called("setSharingType " + id_of(&bar) + " 0"));

    // Streamer mode on in the settings: every registered window is visible
    // to capture again.
    {
        SettingsDialog settings(window.get());
        settings.streamer_box->setChecked(true);
        settings.accept();
    }
    for (QWidget* w : std::initializer_list<QWidget*>{todo, strip, &bar}) {
        EXPECT_TRUE(mac_called("setSharingType " + id_of(w) + " 1")) << w->metaObject()->className();
        EXPECT_EQ(mac_api::standin_window(w->winId()).sharing_type, platform::mac::NSWindowSharingReadOnly);
    }

    // The explanation box: a non-activating floating panel, ordered front.
    ExplainInputDialog box;
    box.show_centered();
    EXPECT_TRUE(mac_called("setStyleMask " + id_of(&box) + " 128"));
    EXPECT_TRUE(mac_called("setLevel " + id_of(&box) + " 3"));
    EXPECT_TRUE(wait_for_mac_call("makeKeyAndOrderFront " + id_of(&box)));

    // The tray shows the menu-bar variant of the icon.
    ASSERT_NE(window->tray(), nullptr);
    EXPECT_GT(largest_side(_resolve_branded_icon(false)), 22);
    EXPECT_EQ(largest_side(window->tray()->icon()), 22);
}

// With every permission granted the window opens on the chat, and the
// record button, which asked the system for input monitoring too, is
// enabled without the missing-permission hint (the case above has it
// denied: disabled, with the hint).
TEST_F(StartupPlatformCalls, MacOsRecordButtonIsEnabledWithInputMonitoringGranted) {
    set_host_os_for_tests(HostOs::Mac);
    mac_api::standin_native_reset();
    mac_api::standin_answer("CGPreflightScreenCaptureAccess", 1);
    mac_api::standin_answer("AXIsProcessTrusted", 1);
    mac_api::standin_answer("IOHIDCheckAccess", 0);  // input monitoring granted
    platform::set_impl_for_tests(platform::select_implementation(
        platform::System::MacOS, [] { return std::make_unique<platform::mac::MacImpl>(); }));
    start_program();
    ASSERT_TRUE(test::wait_until([&] { return window->chat() && window->chat()->current_conversation(); }));
    EXPECT_TRUE(mac_called("IOHIDCheckAccess 1"));
    ChatLineEdit* input = window->chat()->input();
    input->setEnabled(true);
    EXPECT_TRUE(input->record_btn->isEnabled());
    EXPECT_TRUE(input->record_btn->toolTip().isEmpty()) << input->record_btn->toolTip().toStdString();
}

TEST_F(StartupPlatformCalls, WindowsWindowsGoThroughTheWindowsImplementation) {
    set_host_os_for_tests(HostOs::Windows);
    win_api::standin_windows_reset();
    platform::set_impl_for_tests(platform::select_implementation(
        platform::System::Windows, [] { return std::make_unique<platform::win::WinImpl>(); }));
    start_program();
    // Every permission reads granted there: straight to the chat, recording allowed.
    ASSERT_TRUE(test::wait_until([&] { return window->chat() && window->chat()->current_conversation(); }));
    EXPECT_EQ(window->findChild<MacPermissionsPage*>(), nullptr);
    EXPECT_TRUE(window->chat()->input()->record_btn->isEnabled());

    constexpr std::int32_t kTransparent = 0x20, kPassivePanel = 0x080800A0;
    TodoOverlay* todo = window->todo_overlay();
    DeskControlOverlay* strip = window->desk_control_overlay();
    todo->activate();
    strip->fade_in();
    ASSERT_TRUE(test::wait_until([&] { return todo->isVisible() && strip->isVisible(); }));
    const win_api::Hwnd todo_h = todo->winId(), strip_h = strip->winId();
    EXPECT_EQ(win_api::standin_exstyle(strip_h) & kPassivePanel, kPassivePanel);
    // The checklist panel keeps its buttons: hardened, but not click-through
    // until the chat switches its pass-through on.
    EXPECT_EQ(win_api::standin_exstyle(todo_h) & kPassivePanel, kPassivePanel & ~kTransparent);
    todo->set_passthrough(true);
    EXPECT_EQ(win_api::standin_exstyle(todo_h) & kPassivePanel, kPassivePanel);
    todo->set_passthrough(false);
    EXPECT_EQ(win_api::standin_affinity(todo_h), 0x11u);
    EXPECT_EQ(win_api::standin_affinity(strip_h), 0x11u);

    FloatingRecorderBar bar;
    bar.show();
    ASSERT_TRUE(test::wait_until([&] { return bar.isVisible(); }));
    EXPECT_EQ(win_api::standin_affinity(bar.winId()), 0x11u);

    {
        SettingsDialog settings(window.get());
        settings.streamer_box->setChecked(true);
        settings.accept();
    }
    for (QWidget* w : std::initializer_list<QWidget*>{todo, strip, &bar})
        EXPECT_EQ(win_api::standin_affinity(w->winId()), 0u) << w->metaObject()->className();

    // The explanation box takes the foreground from another program's
    // window and switches the system's shadow off.
    win_api::standin_set_foreground(4242, 77);
    ExplainInputDialog box;
    box.show_centered();
    const win_api::Hwnd box_h = box.winId();
    EXPECT_TRUE(test::wait_until([&] { return win_api::standin_foreground() == box_h; }, 5000));
    EXPECT_TRUE(test::wait_until(
        [&] {
            const auto attrs = win_api::standin_dwm_attributes(box_h);
            return std::count(attrs.begin(), attrs.end(), std::make_pair(2u, 1u)) == 1 &&
                   std::count(attrs.begin(), attrs.end(), std::make_pair(33u, 1u)) == 1;
        },
        5000));

    // The tray keeps the icon itself.
    ASSERT_NE(window->tray(), nullptr);
    EXPECT_EQ(largest_side(window->tray()->icon()), largest_side(_resolve_branded_icon(false)));
}

}  // namespace
}  // namespace zephra::ui
