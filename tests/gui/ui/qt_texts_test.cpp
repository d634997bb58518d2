// Qt's own texts in the interface language, as the program's start-up sets
// them up (the test installs no catalog): the standard buttons of a message
// box and of an input dialog, switched with the language while they show.

#include <gtest/gtest.h>

#include <QDialogButtonBox>
#include <QInputDialog>
#include <QMessageBox>
#include <QPushButton>

#include "app/i18n/i18n.h"
#include "support/event_wait.h"
#include "support/program_window.h"

namespace zephra::ui {
namespace {

struct QtTexts : test::ProgramWindow {
    void TearDown() override {
        set_language("en");
        ProgramWindow::TearDown();
    }
};

QStringList standard_button_texts(QWidget* dialog) {
    QStringList out;
    for (auto* box : dialog->findChildren<QDialogButtonBox*>())
        for (QAbstractButton* b : box->buttons()) out << b->text().remove(QLatin1Char('&'));
    out.sort();
    return out;
}

TEST_F(QtTexts, StandardButtonsFollowTheInterfaceLanguage) {
    open_signed_in();
    set_language("zh");
    QMessageBox box(QMessageBox::Question, QStringLiteral("Zephra"), QStringLiteral("?"),
                    QMessageBox::Ok | QMessageBox::Cancel, window.get());
    QInputDialog input(window.get());
    input.setTextEchoMode(QLineEdit::Password);
    box.show();
    input.show();
    const QStringList zh = {QString::fromUtf8("取消"), QString::fromUtf8("确定")};
    EXPECT_TRUE(test::wait_until([&] { return standard_button_texts(&box) == zh; }, 3000))
        << standard_button_texts(&box).join(" ").toStdString();
    EXPECT_TRUE(test::wait_until([&] { return standard_button_texts(&input) == zh; }, 3000))
        << standard_button_texts(&input).join(" ").toStdString();
    // Switched back while they show.
    set_language("en");
    const QStringList en = {"Cancel", "OK"};
    EXPECT_TRUE(test::wait_until([&] { return standard_button_texts(&box) == en; }, 3000))
        << standard_button_texts(&box).join(" ").toStdString();
    EXPECT_TRUE(test::wait_until([&] { return standard_button_texts(&input) == en; }, 3000))
        << standard_button_texts(&input).join(" ").toStdString();
}

}  // namespace
}  // namespace zephra::ui
