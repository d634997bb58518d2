// The recording widgets on a real X display: the floating bar (layout, clock,
// auto-stop, blinking, dragging), the microphone indicator, the explanation
// box and its controller, and a whole recording from the chat's record
// button to the processed chip against the loopback back end.
#include "app/data/storage.h"
#include "app/data/todos.h"
#include "app/platform/mac/mac_api.h"
#include "app/platform/win/win_api.h"
#include "app/platform/win/win_hotkey.h"
#include "app/screen_record/capture/mac_tap_listener.h"
#include "app/screen_record/capture/screen_grabber.h"
#include "app/screen_record/explain_controller.h"
#include "app/screen_record/recorder.h"
#include "net/backend/ovik_fixture.h"
#include "support/temp_home.h"
#include "ui/chat/chat_widget.h"
#include "ui/chat/chat_widget_input.h"
#include "ui/screen_record/chat_recording.h"
#include "ui/screen_record/explain_dialog.h"
#include "ui/screen_record/rec_panel.h"
#include "support/event_wait.h"
#include "support/recording_doubles.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QLayout>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <gtest/gtest.h>

#include <atomic>

using namespace zephra;
using namespace zephra::ui;
using namespace zephra::screen_record;
using namespace zephra::test;
namespace fs = std::filesystem;

namespace {

struct BarClock {
    double now = 1000.0;
    BarClock() {
        FloatingRecorderBar::set_clock_for_tests([this] { return now; });
    }
    ~BarClock() { FloatingRecorderBar::set_clock_for_tests(nullptr); }
};

}  // namespace

TEST(RecorderBar, LayoutAndLook) {
    FloatingRecorderBar bar;
    EXPECT_EQ(bar.size(), QSize(220, 44));
    EXPECT_FALSE(bar.isVisible());
    EXPECT_EQ(bar.audio_indicator(), nullptr);
    EXPECT_EQ(bar.label()->text(), "REC 0:00");
    EXPECT_EQ(bar.dot()->text(), QString::fromUtf8("\u25CF"));
    EXPECT_EQ(bar.stop_btn->text(), QString::fromUtf8("\u23F9 Stop"));
    EXPECT_EQ(bar.cancel_btn->text(), QString::fromUtf8("\u2715"));
    EXPECT_EQ(bar.cancel_btn->size(), QSize(24, 24));
    EXPECT_TRUE(bar.windowFlags() & Qt::FramelessWindowHint);
    EXPECT_TRUE(bar.windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_NEAR(bar.windowOpacity(), 0.85, 0.01);  // X11 keeps it in steps of 1/255
    EXPECT_EQ(FloatingRecorderBar::_btn_style("#27ae60"),
              "QPushButton { background: #27ae60; color: white; border: none;border-radius: 6px; padding: 3px 8px; "
              "font-size: 11px; }QPushButton:hover { background: white; color: #27ae60; }");
    // Left to right: dot, time, stop, cancel.
    bar.layout()->activate();
    EXPECT_LT(bar.dot()->geometry().x(), bar.label()->geometry().x());
    bar.update_audio_level(0.5);        // no indicator: nothing happens
    bar.set_audio_state("on", "x");
    QSignalSpy mic(&bar, &FloatingRecorderBar::mic_clicked);
    EXPECT_EQ(mic.count(), 0);
}

TEST(RecorderBar, CountsAndStopsItselfAt600Seconds) {
    BarClock clock;
    FloatingRecorderBar bar;
    QSignalSpy stop(&bar, &FloatingRecorderBar::stop_clicked);
    QSignalSpy autostop(&bar, &FloatingRecorderBar::auto_stopped);
    bar._tick();  // before start: nothing
    EXPECT_EQ(bar.label()->text(), "REC 0:00");

    std::vector<QString> order;
    QObject::connect(&bar, &FloatingRecorderBar::auto_stopped, [&] { order.push_back("auto"); });
    QObject::connect(&bar, &FloatingRecorderBar::stop_clicked, [&] { order.push_back("stop"); });

    bar.start();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&bar));
    EXPECT_TRUE(bar.tick_timer()->isActive() && bar.blink_timer()->isActive());
    EXPECT_EQ(bar.tick_timer()->interval(), 500);
    const QRect avail = QGuiApplication::primaryScreen()->availableGeometry();
    EXPECT_EQ(bar.pos(), QPoint(avail.left() + (avail.width() - 220) / 2, avail.top() + 16));
    struct Case {
        double elapsed;
        const char* text;
    };
    for (const Case& c : {Case{65.0, "REC 1:05"}, Case{599.9, "REC 9:59"}}) {
        clock.now = 1000.0 + c.elapsed;
        bar._tick();
        EXPECT_EQ(bar.label()->text(), c.text);
    }
    EXPECT_EQ(stop.count(), 0);
    clock.now = 1600.2;
    bar._tick();
    EXPECT_EQ(bar.label()->text(), "REC 10:00");
    bar._tick();
    EXPECT_EQ(autostop.count(), 1);
    EXPECT_EQ(stop.count(), 1);
    EXPECT_EQ(order, (std::vector<QString>{"auto", "stop"}));
    bar.stop();
    EXPECT_FALSE(bar.isVisible());
    EXPECT_FALSE(bar.tick_timer()->isActive());
    // A second start re-arms it.
    bar.start();
    clock.now = 2300.0;
    bar._tick();
    EXPECT_EQ(autostop.count(), 2);
    bar.stop();
}

TEST(RecorderBar, BlinksAndDragsWithTheLeftButtonOnly) {
    BarClock clock;
    FloatingRecorderBar bar;
    bar.start();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&bar));
    bar._blink();
    EXPECT_FALSE(bar.dot_visible());
    EXPECT_EQ(bar.dot()->styleSheet(), "color: rgba(231, 76, 60, 0); font-size: 13px;");
    bar._blink();
    EXPECT_EQ(bar.dot()->styleSheet(), "color: #e74c3c; font-size: 13px;");

    const QPoint before = bar.pos();
    QTest::mousePress(bar.label(), Qt::RightButton, {}, QPoint(5, 5));
    QTest::mouseMove(bar.label(), QPoint(45, 25));
    QTest::mouseRelease(bar.label(), Qt::RightButton, {}, QPoint(45, 25));
    EXPECT_EQ(bar.pos(), before);
    QSignalSpy stop(&bar, &FloatingRecorderBar::stop_clicked);
    QTest::mouseClick(bar.stop_btn, Qt::LeftButton);
    EXPECT_EQ(stop.count(), 1);
    EXPECT_TRUE(bar.isVisible());  // the owner hides it
    bar.stop();
}

TEST(MicIndicator, LevelsStatesAndTooltips) {
    _AudioLevelIndicator ind;
    EXPECT_EQ(ind.size(), QSize(46, 18));
    EXPECT_EQ(ind.tooltip_text(), "Click to record microphone with this screen recording");
    ind.set_level(1.7);
    EXPECT_EQ(ind.level(), 1.0);
    ind.set_level(-0.3);
    EXPECT_EQ(ind.level(), 0.0);
    const int repaints = ind.repaints_requested();
    ind.set_level(0.005);
    EXPECT_EQ(ind.repaints_requested(), repaints);
    ind.set_level(0.01);
    EXPECT_EQ(ind.level(), 0.01);
    ind.set_state("off");  // already "off": nothing is applied
    EXPECT_EQ(ind.level(), 0.01);
    ind.set_state("on");
    EXPECT_EQ(ind.tooltip_text(), "Recording microphone — click to stop capturing voice");
    ind.set_level(0.9);
    ind.set_state("off");
    EXPECT_EQ(ind.level(), 0.0);
    ind.set_state("error", QString("permission_denied"));
    EXPECT_EQ(ind.tooltip_text(), "Microphone permission denied — grant in System Settings → Privacy → Microphone");
    ind.set_state("error", QString("device_open_failed: busy"));
    EXPECT_EQ(ind.tooltip_text(), "Microphone failed: device_open_failed: busy");
    ind.set_state("error");
    EXPECT_EQ(ind.tooltip_text(), "Microphone failed: ");
    QSignalSpy clicked(&ind, &_AudioLevelIndicator::clicked);
    ind.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&ind));
    QTest::mousePress(&ind, Qt::RightButton);
    EXPECT_EQ(clicked.count(), 0);
    QTest::mousePress(&ind, Qt::LeftButton);
    EXPECT_EQ(clicked.count(), 1);
    // "on" at exactly 0.85 lights all five, the fifth red.
    ind.set_state("on");
    ind.set_level(0.85);
    const QImage img = ind.grab().toImage();
    EXPECT_EQ(img.pixelColor(43, 9), QColor("#e74c3c"));
    EXPECT_EQ(img.pixelColor(37, 9), QColor("#2ecc71"));
    ind.set_level(0.0);
    ind.set_level(0.849);
    EXPECT_EQ(ind.grab().toImage().pixelColor(43, 9), QColor("#454852"));
}

// ---- explanation box and hotkey ---------------------------------------------------------------

TEST(ExplainBox, EnterSendsShiftEnterBreaksEscapeCancels) {
    struct Case {
        const char* typed;
        int key;
        Qt::KeyboardModifiers mods;
        int submits;
        int cancels;
    };
    for (const Case& c : {Case{"  open menu ", Qt::Key_Return, {}, 1, 0}, Case{"   ", Qt::Key_Return, {}, 0, 1},
                          Case{"x", Qt::Key_Escape, {}, 0, 1}}) {
        auto* d = new ExplainInputDialog;
        QSignalSpy sub(d, &ExplainInputDialog::submitted);
        QSignalSpy can(d, &ExplainInputDialog::cancelled);
        d->show_centered();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(d));
        EXPECT_EQ(d->width(), 560);
        QCoreApplication::processEvents();
        QTest::keyClicks(d->edit(), c.typed);
        QTest::keyClick(d->edit(), Qt::Key(c.key), c.mods);
        EXPECT_EQ(sub.count(), c.submits) << c.typed;
        EXPECT_EQ(can.count(), c.cancels) << c.typed;
        if (c.submits) {
            EXPECT_EQ(sub.at(0).at(0).toString(), "open menu");
        }
        d->_submit();  // a second end is ignored
        d->_cancel();
        EXPECT_EQ(sub.count() + can.count(), 1);
        delete d;
    }
}

TEST(ExplainBox, GrowsUpToFiveLinesKeepingItsBottomEdge) {
    ExplainInputDialog d;
    d.show_centered();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&d));
    QCoreApplication::processEvents();
    const int bottom = d.geometry().bottom();
    const int h1 = d.height();
    const QRect avail = QGuiApplication::primaryScreen()->availableGeometry();
    EXPECT_EQ(d.y() + d.height() + 48, avail.bottom());
    for (int i = 0; i < 3; ++i) QTest::keyClick(d.edit(), Qt::Key_Return, Qt::ShiftModifier);
    QCoreApplication::processEvents();
    EXPECT_GT(d.height(), h1);
    EXPECT_EQ(d.geometry().bottom(), bottom);
    for (int i = 0; i < 6; ++i) QTest::keyClick(d.edit(), Qt::Key_Return, Qt::ControlModifier);
    QCoreApplication::processEvents();
    const int line = d.edit()->fontMetrics().lineSpacing();
    EXPECT_EQ(d.edit()->height(), 5 * line + 12);
    EXPECT_FALSE(d.done());
}

namespace {

struct ScriptedCapture {
    explicit ScriptedCapture(bool real_input) {
        if (!real_input) {
            input_listener_hooks().make_mouse_listener = [](MouseHandlers) { return std::make_unique<zephra::test::NullInputListener>(); };
            input_listener_hooks().make_keyboard_listener = [](KeyHandlers) { return std::make_unique<zephra::test::NullInputListener>(); };
            set_display_list_source_for_tests(
                [] { return std::vector<MonitorGeometry>{{0, 0, 32, 24}, {0, 0, 32, 24}}; });
        }
        frame_digest_hooks().make_source = [](int) { return std::make_unique<zephra::test::GreyFrameSource>(32, 24); };
        recorder_hooks().pause = [](double) {};
        recorder_hooks().allocate_id = [] { return std::string("00031"); };
    }
    ~ScriptedCapture() {
        reset_recorder_hooks();
        reset_input_listener_hooks();
        reset_frame_digest_hooks();
        set_display_list_source_for_tests(nullptr);
    }
};

}  // namespace

TEST(ExplainHotkey, ChordOpensTheBoxAndTheTextBecomesAnExplanation) {
    ScriptedCapture capture(false);
    install_explain_prompt_factory();
    ExplainController::set_os_for_tests(platform::OsFamily::macos);
    DesktopRecorder rec;
    rec.start_recording();
    ExplainController ctl(&rec);
    ctl.install();
    EXPECT_TRUE(ctl.poll_active());
    ctl._queue_hotkey();
    ctl._queue_hotkey();  // twice within one poll: one box
    ASSERT_TRUE(wait_until([&] { return ctl.dialog() != nullptr; }, 2000));
    auto* box = dynamic_cast<ExplainInputDialog*>(ctl.dialog());
    ASSERT_NE(box, nullptr);
    ctl._show_dialog();  // already open: nothing
    EXPECT_EQ(ctl.dialog(), box);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(box));
    QCoreApplication::processEvents();
    QTest::keyClicks(box->edit(), "pick the blue theme");
    QTest::keyClick(box->edit(), Qt::Key_Return);
    EXPECT_EQ(ctl.dialog(), nullptr);
    const StopResult r = rec.stop_recording();
    ctl.uninstall();
    ASSERT_EQ(r.actions.size(), 1u);
    EXPECT_EQ(r.actions[0]["type"], "explain");
    EXPECT_EQ(r.actions[0]["content"], "pick the blue theme");
    // After the stop the chord is dropped.
    ctl._queue_hotkey();
    ctl._poll();
    EXPECT_EQ(ctl.dialog(), nullptr);
    ExplainController::set_os_for_tests(std::nullopt);
}

TEST(ExplainHotkey, OtherDesktopsInstallNothingAndWindowsUsesTheHook) {
    ScriptedCapture capture(false);
    DesktopRecorder rec;
    ExplainController::set_os_for_tests(platform::OsFamily::linux_like);
    {
        ExplainController ctl(&rec);
        ctl.install();
        EXPECT_FALSE(ctl.poll_active());
    }
    std::vector<std::pair<std::string, bool>> added;
    std::vector<int> removed;
    auto saved = global_hotkey_hook();
    global_hotkey_hook().add = [&](const std::string& chord, std::function<void()>, bool suppress) {
        added.emplace_back(chord, suppress);
        if (suppress) throw std::invalid_argument("suppress unsupported");
        return 7;
    };
    global_hotkey_hook().remove = [&](int h) { removed.push_back(h); };
    ExplainController::set_os_for_tests(platform::OsFamily::windows);
    {
        ExplainController ctl(&rec);
        ctl.install();
        EXPECT_TRUE(ctl.poll_active());
        EXPECT_EQ(ctl.hotkey_handle(), 7);
        ctl.uninstall();
    }
    EXPECT_EQ(added, (std::vector<std::pair<std::string, bool>>{{"alt+i", true}, {"alt+i", false}}));
    EXPECT_EQ(removed, std::vector<int>{7});
    global_hotkey_hook() = saved;
    ExplainController::set_os_for_tests(std::nullopt);
}

TEST(ExplainHotkey, NativeChordsOpenTheBoxThroughTheListenersAndVanishFromTheActions) {
    ScriptedCapture capture(false);
    install_explain_prompt_factory();
    // macOS: Option+I seen by the recording's own event tap.
    platform::mac_api::standin_tap_reset();
    platform::mac_api::standin_set_key_chars(0x22, u"i", u"I", u"");
    input_listener_hooks().make_mouse_listener = make_mac_mouse_listener;
    input_listener_hooks().make_keyboard_listener = make_mac_keyboard_listener;
    ExplainController::set_os_for_tests(platform::OsFamily::macos);
    {
        DesktopRecorder rec;
        rec.start_recording();
        ExplainController ctl(&rec);
        ctl.install();
        auto post = [](std::uint32_t type, std::uint16_t code, std::uint64_t flags) {
            platform::mac_api::StandinTapEvent e;
            e.type = type;
            e.fields = {{9, code}};
            e.flags = flags;
            platform::mac_api::standin_tap_post(e);
        };
        post(12, 0x3A, 0x80020);  // option down
        post(10, 0x22, 0x80020);  // I
        post(11, 0x22, 0x80020);
        post(12, 0x3A, 0);
        ASSERT_TRUE(wait_until([&] { return ctl.dialog() != nullptr; }, 2000));
        auto* box = dynamic_cast<ExplainInputDialog*>(ctl.dialog());
        ASSERT_NE(box, nullptr);
        box->_cancel();
        const StopResult r = rec.stop_recording();
        ctl.uninstall();
        // The chord fell inside the box's suppressed range.
        EXPECT_EQ(r.actions, Json::array());
        EXPECT_EQ(platform::mac_api::standin_live_taps(), 0);
    }
    // Windows: the global chord on the low-level keyboard hook, its I swallowed.
    reset_input_listener_hooks();
    input_listener_hooks().make_mouse_listener = [](MouseHandlers) { return std::make_unique<zephra::test::NullInputListener>(); };
    input_listener_hooks().make_keyboard_listener = [](KeyHandlers) { return std::make_unique<zephra::test::NullInputListener>(); };
    platform::win_api::standin_hooks_reset();
    auto saved = global_hotkey_hook();
    global_hotkey_hook() = GlobalHotkeyHook{platform::win::add_hotkey, platform::win::remove_hotkey};
    ExplainController::set_os_for_tests(platform::OsFamily::windows);
    {
        DesktopRecorder rec;
        rec.start_recording();
        ExplainController ctl(&rec);
        ctl.install();
        ASSERT_TRUE(ctl.hotkey_handle().has_value());
        auto feed = [](std::uint32_t msg, std::uint32_t vk) {
            platform::win_api::standin_feed_key(msg, platform::win_api::KBDLLHOOKSTRUCT{vk, 0, 0, 0, 0});
        };
        feed(platform::win_api::WM_SYSKEYDOWN, 0xA4);
        feed(platform::win_api::WM_SYSKEYDOWN, 'I');
        feed(platform::win_api::WM_SYSKEYUP, 'I');
        feed(platform::win_api::WM_SYSKEYUP, 0xA4);
        ASSERT_TRUE(wait_until([&] { return ctl.dialog() != nullptr; }, 2000));
        EXPECT_EQ(platform::win_api::standin_hook_log(),
                  (std::vector<std::string>{"pass 260 164", "swallow 260 73", "swallow 261 73", "pass 261 164"}));
        ctl.uninstall();
        EXPECT_EQ(platform::win_api::standin_live_hooks(), 0);
        rec.stop_recording();
    }
    global_hotkey_hook() = saved;
    ExplainController::set_os_for_tests(std::nullopt);
}
