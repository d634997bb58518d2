// The texts of the dialogs are shown whole, in the program's own look (the
// application prepared and the main window opened by the start-up path) and
// at scale 1 and 2: a failed download's message, the settings' hints, the
// explanation box's placeholder. The cases run again in a child at
// QT_SCALE_FACTOR=2, where the test's 1920 x 1080 screen is 960 x 540.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTest>

#include <climits>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "app/i18n/i18n.h"
#include "support/program_window.h"
#include "support/self_run.h"
#include "ui/dialogs/settings_dialog.h"
#include "ui/dialogs/update_dialog.h"
#include "ui/screen_record/explain_dialog.h"

namespace zephra::ui {
namespace {

// Set in the child that runs the cases at another scale.
constexpr const char kExpectScale[] = "ZEPHRA_DIALOG_TEXT_SCALE";

// Labels of `window` whose plain text does not fit where they are drawn:
// inside the label, and inside the window's edges.
std::vector<std::string> cut_labels(QWidget* window) {
    std::vector<std::string> cut;
    for (QLabel* label : window->findChildren<QLabel*>()) {
        if (!label->isVisible() || label->text().isEmpty() || label->textFormat() == Qt::RichText) continue;
        const QRect inside = label->contentsRect();
        const int flags = Qt::AlignLeft | Qt::AlignTop | (label->wordWrap() ? Qt::TextWordWrap : 0);
        const QRect need = label->fontMetrics().boundingRect(QRect(0, 0, inside.width(), INT_MAX / 2), flags,
                                                             label->text());
        const QRect shown = QRect(label->mapTo(window, inside.topLeft()), inside.size()).intersected(window->rect());
        if (need.width() > shown.width() || need.height() > shown.height())
            cut.push_back("\"" + label->text().toStdString() + "\" needs " + std::to_string(need.width()) + "x" +
                          std::to_string(need.height()) + ", shown in " + std::to_string(shown.width()) + "x" +
                          std::to_string(shown.height()));
    }
    return cut;
}

struct DialogText : test::ProgramWindow {
    void SetUp() override {
        ProgramWindow::SetUp();
        if (const char* scale = std::getenv(kExpectScale)) {
            ASSERT_EQ(qApp->devicePixelRatio(), std::atof(scale)) << "the child did not start at its scale";
        }
        open_signed_in({"Trip plans"});
    }
    void TearDown() override {
        update_dialog_services() = UpdateDialogServices{};
        set_language("en");
        ProgramWindow::TearDown();
    }
};

// The download dialog as the update flow opens it over the window, after a
// download failed with each kind of long message; a retry brings it back to
// its first height.
TEST_F(DialogText, DownloadFailureIsShownWhole) {
    const char* const messages[] = {
        "SHA-256 mismatch (downloaded file does not match manifest \xE2\x80\x94 possible mirror tampering or "
        "corruption)",
        "download failed: HTTP 503 from https://updates.example.com/zephra/releases/9.1.0/Zephra-9.1.0-setup-x64.exe",
        "refusing to use /home/someone/.zephra/updates/Zephra-9.1.0-setup-x64.exe: it is a symbolic link",
    };
    for (const char* message : messages) {
        SCOPED_TRACE(message);
        int calls = 0;
        update_dialog_services().download = [&calls, message](const update::Manifest&,
                                                              const update::ProgressFn& progress) -> std::string {
            if (calls++ == 0) throw update::DownloadError(message);
            while (progress(0, 0)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            throw update::DownloadCancelled();
        };
        update::Manifest m;
        m.version = "9.1.0";
        DownloadProgressDialog dialog({"prompt", m}, false, window.get());
        dialog.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
        ASSERT_TRUE(test::wait_until([&] { return dialog.retry_btn->isVisible(); }, 5000));
        QTest::qWait(50);  // the layout's turn
        EXPECT_TRUE(dialog.status_label->text().endsWith(QString::fromUtf8(message)));
        EXPECT_EQ(cut_labels(&dialog), std::vector<std::string>{});
        EXPECT_GE(dialog.minimumWidth(), 420);
        // The size was unknown: the failed download's bar is still, not busy.
        EXPECT_GT(dialog.bar->maximum(), 0);
        EXPECT_EQ(dialog.bar->value(), 0);

        const int failed_height = dialog.height();
        dialog.retry_btn->click();
        ASSERT_TRUE(test::wait_until([&] { return !dialog.retry_btn->isVisible() && calls == 2; }, 5000));
        QTest::qWait(50);
        EXPECT_EQ(cut_labels(&dialog), std::vector<std::string>{});
        EXPECT_LT(dialog.height(), failed_height) << "the dialog kept the failure's height";
        EXPECT_EQ(dialog.bar->maximum(), 0);  // busy again while it downloads
        dialog.close();
    }
}

// The explanation box as a recording's hotkey opens it, in each language:
// the placeholder's wrapped lines fit the box, the box fits its window,
// whose bottom edge keeps its place above the screen's bottom; typed text
// then sizes the box alone, and clearing it brings the placeholder back.
TEST_F(DialogText, ExplanationPlaceholderIsShownWhole) {
    for (const char* language : {"en", "zh"}) {
        SCOPED_TRACE(language);
        set_language(language);
        ExplainInputDialog dialog;
        dialog.show_centered();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
        QTest::qWait(50);
        _AutoGrowTextEdit* edit = dialog.edit();
        // The lines the placeholder wraps to, painted as it is, against the
        // lines the box holds.
        auto placeholder_cut = [edit] {
            const int m = int(edit->document()->documentMargin());
            const QRect area = edit->viewport()->rect().adjusted(m, m, -m, -m);
            const QFontMetrics fm = edit->fontMetrics();
            const QString text = edit->placeholderText();
            const int wrapped = fm.boundingRect(QRect(0, 0, area.width(), INT_MAX / 2), Qt::TextWordWrap, text).height();
            const int one_line = fm.boundingRect(QRect(0, 0, INT_MAX / 2, INT_MAX / 2), 0, text).height();
            const int lines = (wrapped + one_line / 2) / one_line;
            const int held = (edit->height() - 12) / fm.lineSpacing();
            return lines > held ? std::to_string(lines) + " lines in a box of " + std::to_string(held) : std::string();
        };
        EXPECT_EQ(edit->placeholderText(), qtr("explain.placeholder"));
        EXPECT_TRUE(edit->placeholder_shown());
        EXPECT_EQ(placeholder_cut(), "");
        EXPECT_TRUE(dialog.rect().contains(QRect(edit->mapTo(&dialog, QPoint(0, 0)), edit->size())));
        const QRect avail = QGuiApplication::primaryScreen()->availableGeometry();
        EXPECT_EQ(dialog.y() + dialog.height() + ExplainInputDialog::BOTTOM_MARGIN, avail.bottom());

        const int line = edit->fontMetrics().lineSpacing();
        QTest::keyClicks(edit, "ok");
        QCoreApplication::processEvents();
        EXPECT_EQ(edit->height(), line + 12);
        EXPECT_EQ(dialog.y() + dialog.height() + ExplainInputDialog::BOTTOM_MARGIN, avail.bottom());
        edit->clear();
        QCoreApplication::processEvents();
        EXPECT_TRUE(edit->placeholder_shown());
        EXPECT_EQ(placeholder_cut(), "");
        dialog._cancel();
    }
}

// The settings dialog as the window opens it, in each language: its hints
// and every other label whole, the dialog inside the screen's free area.
TEST_F(DialogText, SettingsHintsAreShownWhole) {
    for (const char* language : {"en", "zh"}) {
        SCOPED_TRACE(language);
        set_language(language);
        SettingsDialog dialog(window.get());
        dialog.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
        QTest::qWait(50);
        EXPECT_EQ(cut_labels(&dialog), std::vector<std::string>{});
        const QRect avail = dialog.screen()->availableGeometry();
        EXPECT_TRUE(avail.contains(dialog.geometry())) << dialog.height() << " px high on a screen of " << avail.height();
        dialog.reject();
    }
}

// The same cases at scale 2, in a child process (Qt takes its scale factor
// once, at start).
TEST(DialogTextAtScale2, CasesHold) {
    const auto run = test::run_self("DialogText.*", {{"QT_SCALE_FACTOR", "2"}, {kExpectScale, "2"}});
    EXPECT_EQ(run.exit_code, 0) << run.output;
    EXPECT_NE(run.output.find("[  PASSED  ]"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("[  SKIPPED ]"), std::string::npos) << run.output;
}

}  // namespace
}  // namespace zephra::ui
