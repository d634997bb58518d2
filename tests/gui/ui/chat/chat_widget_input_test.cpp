// The input bar: growth with its text, Enter and Shift+Enter, image paste to
// a temporary PNG, the send button's modes, the mode menu and its lock, the
// placeholder choice and the record button's permission.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QFileInfo>
#include <QMimeData>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>

#include "ui/chat/chat_widget_input.h"
#include "ui/style/host_os.h"

using namespace zephra::ui;

namespace {

struct Bar {
    QWidget host;
    ChatLineEdit* bar;
    Bar() {
        host.resize(700, 300);
        bar = new ChatLineEdit(&host);
        bar->resize(600, bar->height());
        host.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&host));
        // A real X server without a window manager activates nothing by
        // itself, and focus events only reach an active window.
        host.activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(&host));
        bar->setFocus();
    }
    int line_h() const { return std::max(1, bar->line_edit->fontMetrics().lineSpacing()); }
};

}  // namespace

TEST(InputBar, GrowsWithItsLinesUpToFiveThenScrolls) {
    Bar b;
    PasteAwareTextEdit* e = b.bar->line_edit;
    const int lh = b.line_h();
    EXPECT_EQ(e->height(), lh + 8);
    EXPECT_EQ(b.bar->height(), std::max(lh + 8 + 66, 110));
    QSignalSpy grew(e, &PasteAwareTextEdit::height_changed);
    for (int i = 0; i < 4; ++i) {
        QTest::keyClicks(e, "line");
        QTest::keyClick(e, Qt::Key_Return, Qt::ShiftModifier);
    }
    QTest::keyClicks(e, "fifth");
    EXPECT_EQ(e->height(), 5 * lh + 8);
    EXPECT_EQ(b.bar->height(), std::max(5 * lh + 8 + 66, 110));
    EXPECT_EQ(e->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    QTest::keyClick(e, Qt::Key_Return, Qt::ControlModifier);
    QTest::keyClicks(e, "sixth");
    EXPECT_EQ(e->height(), 5 * lh + 8);
    EXPECT_EQ(e->verticalScrollBarPolicy(), Qt::ScrollBarAsNeeded);
    EXPECT_EQ(e->document()->blockCount(), 6);
    // Back to five lines: the scroll bar goes away again.
    for (int i = 0; i < 6; ++i) QTest::keyClick(e, Qt::Key_Backspace);
    EXPECT_EQ(e->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    EXPECT_GE(grew.count(), 4);
}

TEST(InputBar, EnterSubmitsAndKeepsTheTextShiftEnterBreaksTheLine) {
    Bar b;
    QSignalSpy submit(b.bar, &ChatLineEdit::submit);
    QTest::keyClicks(b.bar->line_edit, "hello");
    QTest::keyClick(b.bar->line_edit, Qt::Key_Return);
    EXPECT_EQ(submit.count(), 1);
    EXPECT_EQ(b.bar->text(), "hello");
    QTest::keyClick(b.bar->line_edit, Qt::Key_Enter, Qt::KeypadModifier);
    EXPECT_EQ(submit.count(), 2);
    QTest::keyClick(b.bar->line_edit, Qt::Key_Return, Qt::AltModifier);
    EXPECT_EQ(submit.count(), 3);
    QTest::keyClick(b.bar->line_edit, Qt::Key_Return, Qt::ShiftModifier);
    EXPECT_EQ(submit.count(), 3);
    EXPECT_EQ(b.bar->text(), "hello\n");
}

TEST(InputBar, PastedImageBecomesATemporaryPngAndNoText) {
    Bar b;
    QSignalSpy pasted(b.bar, &ChatLineEdit::image_pasted);
    auto* data = new QMimeData;
    QImage img(8, 6, QImage::Format_RGB32);
    img.fill(Qt::red);
    data->setImageData(img);
    data->setText("also text");
    QApplication::clipboard()->setMimeData(data);
    QTest::keySequence(b.bar->line_edit, QKeySequence::Paste);
    ASSERT_EQ(pasted.count(), 1);
    const QString path = pasted.at(0).at(0).toString();
    EXPECT_TRUE(QFileInfo(path).fileName().startsWith("ovik_paste_"));
    EXPECT_TRUE(path.endsWith(".png"));
    EXPECT_EQ(QImage(path).size(), QSize(8, 6));
    EXPECT_TRUE(is_pasted_image(path));
    EXPECT_EQ(b.bar->text(), "");
    // Removing touches only files this process pasted.
    EXPECT_FALSE(remove_pasted_image("/etc/hostname"));
    EXPECT_TRUE(remove_pasted_image(path));
    EXPECT_FALSE(QFileInfo::exists(path));

    QApplication::clipboard()->setText("just text");
    QTest::keySequence(b.bar->line_edit, QKeySequence::Paste);
    EXPECT_EQ(pasted.count(), 1);
    EXPECT_EQ(b.bar->text(), "just text");
}

TEST(InputBar, SendButtonModesDecideWhatAClickMeans) {
    Bar b;
    QSignalSpy submit(b.bar, &ChatLineEdit::submit);
    QSignalSpy cancel(b.bar, &ChatLineEdit::cancel);
    b.bar->set_button_mode("pause");  // unknown: the send look
    EXPECT_EQ(b.bar->send_btn->mode(), "send");
    QTest::mouseClick(b.bar->send_btn, Qt::LeftButton);
    EXPECT_EQ(submit.count(), 1);
    b.bar->set_button_mode("stop");
    QTest::mouseClick(b.bar->send_btn, Qt::LeftButton);
    EXPECT_EQ(cancel.count(), 1);
    EXPECT_EQ(submit.count(), 1);
    b.bar->set_button_mode("continue");
    QTest::mouseClick(b.bar->send_btn, Qt::LeftButton);
    EXPECT_EQ(submit.count(), 2);
    // Sending can be disabled alone; typing stays possible.
    b.bar->set_can_send(false);
    EXPECT_FALSE(b.bar->send_btn->isEnabled());
    EXPECT_TRUE(b.bar->line_edit->isEnabled());
    // The stop look: a white square in the middle of the dark circle.
    b.bar->set_can_send(true);
    b.bar->set_button_mode("stop");
    const QImage img = b.bar->send_btn->grab().toImage();
    EXPECT_EQ(img.pixelColor(18, 18), QColor(Qt::white));
    EXPECT_EQ(img.pixelColor(18, 4), QColor("#1a1a24"));
}

TEST(InputBar, ModeMenuTogglesOnlyWhileUnlocked) {
    Bar b;
    QSignalSpy toggled(b.bar, &ChatLineEdit::teach_toggled);
    EXPECT_EQ(b.bar->mode_btn->text(), "Task Mode");
    EXPECT_FALSE(b.bar->mode_btn->icon().isNull());
    _ModeMenu* menu = b.bar->mode_menu();
    ASSERT_EQ(menu->actions().size(), 2);
    EXPECT_EQ(menu->actions()[0]->text(), "Teach Mode");
    EXPECT_TRUE(menu->actions()[1]->isChecked());
    menu->actions()[1]->trigger();  // the active mode: nothing
    EXPECT_EQ(toggled.count(), 0);
    menu->actions()[0]->trigger();
    ASSERT_EQ(toggled.count(), 1);
    EXPECT_TRUE(toggled.at(0).at(0).toBool());
    // The bar follows the chat area, not its own menu.
    EXPECT_FALSE(b.bar->teach_active());
    b.bar->set_teach_state(true, false);
    EXPECT_EQ(b.bar->mode_btn->text(), "Teach Mode");
    EXPECT_TRUE(menu->actions()[0]->isChecked());

    b.bar->set_teach_state(false, true);
    EXPECT_FALSE(b.bar->mode_btn->isEnabled());
    EXPECT_TRUE(b.bar->mode_btn->icon().isNull());
    b.bar->setEnabled(true);
    EXPECT_FALSE(b.bar->mode_btn->isEnabled());
    QTest::mouseClick(b.bar->mode_btn, Qt::LeftButton);
    EXPECT_FALSE(menu->isVisible());
}

TEST(InputBar, PlaceholderFollowsWelcomeAndMode) {
    Bar b;
    const QString welcome = "Just ask me anything! I can record operation videos for AI learning...";
    const QString task = QString::fromUtf8("Type a message…");
    EXPECT_EQ(b.bar->line_edit->placeholderText(), task);
    b.bar->set_welcome_empty(true);
    EXPECT_EQ(b.bar->line_edit->placeholderText(), welcome);
    b.bar->set_welcome_empty(false);
    EXPECT_EQ(b.bar->line_edit->placeholderText(), task);
    b.bar->set_teach_state(true, false);
    EXPECT_EQ(b.bar->line_edit->placeholderText(), welcome);
}

TEST(InputBar, CompositionHidesThePlaceholderUntilItEnds) {
    Bar b;
    PasteAwareTextEdit* e = b.bar->line_edit;
    e->setPlaceholderText("P1");
    QInputMethodEvent start("ni", {});
    QApplication::sendEvent(e, &start);
    EXPECT_TRUE(e->composing());
    EXPECT_EQ(e->placeholderText(), "");
    e->setPlaceholderText("P2");
    EXPECT_EQ(e->placeholderText(), "");
    QInputMethodEvent commit;
    commit.setCommitString(QString::fromUtf8("你"));
    QApplication::sendEvent(e, &commit);
    EXPECT_FALSE(e->composing());
    EXPECT_EQ(e->placeholderText(), "P2");
    // The caret rectangle the input method gets is inside the editor.
    const QRect caret = e->inputMethodQuery(Qt::ImCursorRectangle).toRect();
    EXPECT_GE(caret.width(), 1);
    EXPECT_GE(caret.height(), e->fontMetrics().height());
    EXPECT_TRUE(e->rect().intersects(caret));
    EXPECT_EQ(e->filtered_window(), &b.host);
}

TEST(InputBar, WithoutInputMonitoringOnMacRecordingStaysDisabled) {
    set_host_os_for_tests(HostOs::Mac);
    set_input_monitoring_check_for_tests([] { return false; });
    ChatLineEdit bar;
    EXPECT_FALSE(bar.recording_allowed());
    EXPECT_FALSE(bar.record_btn->isEnabled());
    EXPECT_TRUE(bar.record_btn->toolTip().contains("Zephra"));
    bar.setEnabled(true);
    EXPECT_FALSE(bar.record_btn->isEnabled());
    set_host_os_for_tests(std::nullopt);
    set_input_monitoring_check_for_tests({});
    ChatLineEdit here;
    EXPECT_TRUE(here.record_btn->isEnabled());
    EXPECT_EQ(here.record_btn->text(), "Rec");
    here.set_recording_active(true);
    EXPECT_EQ(here.record_btn->text(), "Recording");
}

TEST(RoundedPixmap, CornersBecomeTransparent) {
    QPixmap px(40, 30);
    px.fill(Qt::blue);
    const QImage img = _rounded_pixmap(px, 9).toImage();
    EXPECT_EQ(img.pixelColor(0, 0).alpha(), 0);
    EXPECT_EQ(img.pixelColor(20, 15), QColor(Qt::blue));
    EXPECT_TRUE(_rounded_pixmap(QPixmap()).isNull());
}
