// The update dialogs on a real X display: the prompts and what each choice
// leaves behind, the download dialog's states against a loopback update
// server (progress, failure and retry, cancel, force mode) and the manual
// check's message boxes.

#include <gtest/gtest.h>

#include <QApplication>
#include <QCloseEvent>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <thread>

#include "app/data/upgrade_choices.h"
#include "app/i18n/i18n.h"
#include "net/update/update_server.h"
#include "support/log_capture.h"
#include "ui/dialogs/update_dialog.h"
#include "ui/ui_services.h"

namespace zephra::ui {
namespace {

using update::Manifest;
using update::UpdateDecision;

// Runs `f` on the first modal widget of type T that shows up (polled from
// the event loop, so it also works inside exec()).
template <class T>
void when_modal(std::function<void(T*)> f) {
    auto* timer = new QTimer;
    timer->setInterval(20);
    QObject::connect(timer, &QTimer::timeout, [timer, f] {
        if (auto* w = qobject_cast<T*>(QApplication::activeModalWidget()); w && w->isVisible()) {
            timer->stop();
            timer->deleteLater();
            f(w);
        }
    });
    timer->start();
}

// Runs `flow` from the application's event loop, as the program runs the
// update flow: the loop's exit code (-1 when the flow left it running) and
// how often the about-to-quit handlers ran.
struct LoopEnd {
    int code = -1;
    int about_to_quit = 0;
};
LoopEnd run_from_event_loop(const std::function<void()>& flow) {
    LoopEnd end;
    const auto seen = QObject::connect(qApp, &QCoreApplication::aboutToQuit, [&] { ++end.about_to_quit; });
    QTimer left_running;  // ends the loop when the flow did not
    left_running.setSingleShot(true);
    QObject::connect(&left_running, &QTimer::timeout, [] { QCoreApplication::exit(-1); });
    QTimer::singleShot(0, qApp, [&] {
        flow();
        left_running.start(0);
    });
    end.code = QCoreApplication::exec();
    QObject::disconnect(seen);
    return end;
}

UpdateDecision decision(const std::string& action, std::int64_t size = 0, const std::string& sha = "00") {
    Manifest m;
    m.version = "9.1.0";
    m.sha256 = sha;
    m.size_bytes = size;
    return {action, m};
}

struct Fixture : ::testing::Test {
    std::vector<int> exits;
    std::vector<std::string> launched;
    Fixture() {
        update_dialog_services() = UpdateDialogServices{};
        update_dialog_services().launch = [this](const std::string& p) {
            launched.push_back(p);
            throw std::runtime_error("launch refused for the test");
        };
        process_exit() = [this](int code) { exits.push_back(code); };
        update::_set_installer_launch_supported_for_tests(true);
        set_language("en");
    }
    ~Fixture() override {
        update::_set_installer_launch_supported_for_tests(std::nullopt);
        update_dialog_services() = UpdateDialogServices{};
    }
};

TEST(UpdateDialogText, FormatsBytes) {
    const std::pair<std::int64_t, const char*> cases[] = {
        {-1, "?"},          {0, "0 B"},          {1023, "1023 B"},
        {1024, "1.0 KB"},   {1536, "1.5 KB"},    {5LL << 30, "5.0 GB"},
        {2048LL << 30, "2048.0 GB"},
    };
    for (const auto& [n, want] : cases) EXPECT_EQ(_fmt_bytes(n), QString::fromLatin1(want)) << n;
}

TEST_F(Fixture, OptionalPromptChoicesAndWindowClose) {
    UpdatePromptDialog d(decision("prompt"));
    EXPECT_EQ(d.windowTitle(), QStringLiteral("有可用的新版本"));
    EXPECT_GE(d.minimumWidth(), 480);
    EXPECT_EQ(d.update_btn->text(), QStringLiteral("立即更新"));
    EXPECT_TRUE(d.update_btn->isDefault());
    EXPECT_EQ(d.choice(), QStringLiteral("today"));
    d.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&d));
    test::LogCapture logs;
    d.close();  // the window's close button
    EXPECT_EQ(d.choice(), QStringLiteral("today"));
    EXPECT_EQ(logs.texts("zephra.updater.ui"),
              std::vector<std::string>{"update prompt dismissed via window close \xE2\x86\x92 declined today"});

    UpdatePromptDialog d2(decision("prompt"));
    d2.show();
    QTest::mouseClick(d2.skip_btn, Qt::LeftButton);
    EXPECT_EQ(d2.choice(), QStringLiteral("skip"));
    EXPECT_FALSE(d2.isVisible());
}

TEST_F(Fixture, ForcedPromptCannotBeDismissed) {
    ForceUpdateDialog d(decision("force"));
    EXPECT_FALSE(d.windowFlags() & Qt::WindowCloseButtonHint);
    d.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&d));
    QTest::keyClick(&d, Qt::Key_Escape);
    EXPECT_TRUE(d.isVisible());
    EXPECT_EQ(d.choice(), QStringLiteral("quit"));
    QTest::mouseClick(d.update_btn, Qt::LeftButton);
    EXPECT_EQ(d.choice(), QStringLiteral("update"));
}

TEST_F(Fixture, StartupFlowRemembersTodayAndSkip) {
    when_modal<UpdatePromptDialog>([](UpdatePromptDialog* d) { QTest::mouseClick(d->today_btn, Qt::LeftButton); });
    show_update_flow(decision("prompt"));
    EXPECT_TRUE(upgrade_choices::is_suppressed("9.1.0"));
    // Suppressed now: no dialog at all (a dialog would block here).
    test::LogCapture logs;
    show_update_flow(decision("prompt"));
    EXPECT_EQ(logs.texts("zephra.updater.ui").back(), "update 9.1.0 suppressed (skip/today)");

    // Quitting a forced update ends the program through its event loop: the
    // about-to-quit handlers run, and nothing ends the process behind them.
    when_modal<ForceUpdateDialog>([](ForceUpdateDialog* d) { QTest::mouseClick(d->quit_btn, Qt::LeftButton); });
    const LoopEnd end = run_from_event_loop([] { show_update_flow(decision("force")); });
    EXPECT_EQ(end.code, 0);
    EXPECT_EQ(end.about_to_quit, 1);
    EXPECT_TRUE(exits.empty());
}

TEST_F(Fixture, QuittingAForcedUpdateEndsTheLoopWhileTheWindowHidesToTheTray) {
    // A window that refuses to close (as the main window does with a tray)
    // does not keep the program running.
    struct HidesOnClose : QWidget {
        void closeEvent(QCloseEvent* e) override {
            e->ignore();
            hide();
        }
    } window;
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    when_modal<ForceUpdateDialog>([](ForceUpdateDialog* d) { QTest::mouseClick(d->quit_btn, Qt::LeftButton); });
    const LoopEnd end = run_from_event_loop([&] { show_update_flow(decision("force"), &window); });
    EXPECT_EQ(end.code, 0);
    EXPECT_EQ(end.about_to_quit, 1);
}

TEST_F(Fixture, NothingIsOfferedWhereInstallersCannotStart) {
    update::_set_installer_launch_supported_for_tests(false);
    test::LogCapture logs;
    show_update_flow(decision("force"));  // would block on a dialog otherwise
    show_update_flow(decision("prompt"));
    EXPECT_TRUE(exits.empty());
    EXPECT_EQ(logs.texts("zephra.updater.ui").back(),
              "update 9.1.0 available, but installers cannot be launched on this system; not prompting");
}

TEST_F(Fixture, DownloadShowsProgressThenLaunchesAndReportsALaunchFailure) {
    test::UpdateServer server(test::make_blob(3 * 262144 + 17));
    Manifest m;
    m.version = "9.1.0";
    m.download_url = server.installer_url();
    m.sha256 = server.sha256();
    m.size_bytes = static_cast<std::int64_t>(server.blob().size());
    QString status_at_launch, detail_at_launch;
    int bar_max = 0, bar_value = 0;
    update_dialog_services().launch = [&](const std::string& p) {
        auto* d = _active_download_dialog();
        status_at_launch = d->status_label->text();
        detail_at_launch = d->detail_label->text();
        bar_max = d->bar->maximum();
        bar_value = d->bar->value();
        launched.push_back(p);
        throw std::runtime_error("no installer here");
    };
    QString critical;
    when_modal<QMessageBox>([&](QMessageBox* box) {
        critical = box->windowTitle() + "|" + box->text();
        box->accept();
    });
    _run_update_download({"prompt", m}, nullptr);
    ASSERT_EQ(launched.size(), 1u);
    EXPECT_EQ(status_at_launch, QStringLiteral("下载完成，正在启动安装程序…"));
    EXPECT_EQ(detail_at_launch, QStringLiteral("768.0 KB / 768.0 KB"));
    EXPECT_EQ(bar_max, static_cast<int>(server.blob().size()));
    EXPECT_EQ(bar_value, bar_max);
    EXPECT_EQ(critical, QStringLiteral("启动安装程序失败|无法启动安装程序：no installer here\n\n你可以手动从这里运行：\n") +
                            QString::fromStdString(launched[0]));
    EXPECT_EQ(_active_download_dialog(), nullptr);
}

TEST_F(Fixture, FailureOffersRetryOnTheSameDialog) {
    test::UpdateServer server(test::make_blob(2 * 262144));
    const std::string good_sha = server.sha256();
    Manifest m;
    m.version = "9.1.0";
    m.download_url = server.installer_url();
    m.sha256 = good_sha;
    server.edit([](test::UpdateServer::Script& s) { s.get_status = 503; });
    bool retried = false;
    QString failed_status, cancel_text;
    when_modal<DownloadProgressDialog>([&](DownloadProgressDialog* d) {
        EXPECT_TRUE(QTest::qWaitFor([&] { return d->retry_btn->isVisible(); }, 10000));
        failed_status = d->status_label->text();
        cancel_text = d->cancel_btn->text();
        server.edit([](test::UpdateServer::Script& s) { s.get_status = 0; });
        retried = true;
        QTest::mouseClick(d->retry_btn, Qt::LeftButton);
        EXPECT_FALSE(d->retry_btn->isVisible());
        EXPECT_EQ(d->cancel_btn->text(), QStringLiteral("关闭"));  // kept through the retry
    });
    when_modal<QMessageBox>([](QMessageBox* box) { box->accept(); });
    _run_update_download({"prompt", m}, nullptr);
    EXPECT_TRUE(retried);
    EXPECT_EQ(failed_status, QStringLiteral("下载失败：download failed: HTTP 503 from ") +
                                 QString::fromStdString(server.installer_url()));
    EXPECT_EQ(cancel_text, QStringLiteral("关闭"));
    EXPECT_EQ(launched.size(), 1u);
}

// A download that reports until it is told to stop.
std::string endless_download(const Manifest&, const update::ProgressFn& progress, std::int64_t total) {
    for (std::int64_t done = 0;; done += 1 << 20) {
        if (!progress(done, total)) throw update::DownloadCancelled();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

TEST_F(Fixture, CancelStopsTheWorkerAndCloses) {
    update_dialog_services().download = [](const Manifest& m, const update::ProgressFn& p) {
        return endless_download(m, p, 0);
    };
    QString detail;
    bool busy = false;
    when_modal<DownloadProgressDialog>([&](DownloadProgressDialog* d) {
        EXPECT_TRUE(QTest::qWaitFor([&] { return !d->detail_label->text().isEmpty(); }, 5000));
        busy = d->bar->maximum() == 0;  // no size known: an indeterminate bar
        detail = d->detail_label->text();
        QTest::mouseClick(d->cancel_btn, Qt::LeftButton);
    });
    _run_update_download(decision("prompt"), nullptr);
    EXPECT_TRUE(busy);
    EXPECT_FALSE(detail.contains(QStringLiteral(" / ")));
    EXPECT_TRUE(launched.empty());
    EXPECT_TRUE(exits.empty());
}

TEST_F(Fixture, SizesAbove2GiBKeepTheBarInRange) {
    const std::int64_t five_gib = 5LL << 30;
    update_dialog_services().download = [five_gib](const Manifest&, const update::ProgressFn& p) -> std::string {
        while (p(five_gib / 2, five_gib)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        throw update::DownloadCancelled();
    };
    int max = 0, value = 0;
    QString detail;
    when_modal<DownloadProgressDialog>([&](DownloadProgressDialog* d) {
        EXPECT_TRUE(QTest::qWaitFor([&] { return d->bar->value() > 0; }, 5000));
        max = d->bar->maximum();
        value = d->bar->value();
        detail = d->detail_label->text();
        d->close();  // the window's close button
    });
    _run_update_download(decision("prompt", five_gib), nullptr);
    EXPECT_GT(max, 0);
    EXPECT_NEAR(static_cast<double>(value) / max, 0.5, 0.01);
    EXPECT_EQ(detail, QStringLiteral("2.5 GB / 5.0 GB"));
}

TEST_F(Fixture, ForcedDownloadFailureOnlyOffersRetryOrQuit) {
    update_dialog_services().download = [](const Manifest&, const update::ProgressFn&) -> std::string {
        throw update::DownloadError("download failed: HTTP 500 from x");
    };
    bool cancel_enabled_while_running = true;
    QString cancel_text;
    when_modal<DownloadProgressDialog>([&](DownloadProgressDialog* d) {
        cancel_enabled_while_running = d->cancel_btn->isEnabled() && !d->retry_btn->isVisible();
        EXPECT_TRUE(QTest::qWaitFor([&] { return d->retry_btn->isVisible(); }, 5000));
        EXPECT_FALSE(d->windowFlags() & Qt::WindowCloseButtonHint);
        QTest::keyClick(d, Qt::Key_Escape);
        EXPECT_TRUE(d->isVisible());
        cancel_text = d->cancel_btn->text();
        QTest::mouseClick(d->cancel_btn, Qt::LeftButton);  // quits
    });
    const LoopEnd end = run_from_event_loop([] { _run_update_download(decision("force"), nullptr); });
    EXPECT_FALSE(cancel_enabled_while_running);
    EXPECT_EQ(cancel_text, QStringLiteral("退出软件"));
    EXPECT_EQ(end.code, 0);
    EXPECT_EQ(end.about_to_quit, 1);
    EXPECT_TRUE(exits.empty());
}

TEST_F(Fixture, ManualCheckReportsEachOutcome) {
    struct Case {
        UpdateDecision decision;
        bool supported;
        QString text;
        QMessageBox::Icon icon;
    };
    const Case cases[] = {
        {UpdateDecision{}, true, qtr("update.check_failed"), QMessageBox::Warning},
        {decision("none"), true, qtr("update.already_latest", {{"version", update::APP_VERSION()}}),
         QMessageBox::Information},
        {decision("prompt"), true, qtr("update.confirm", {{"current", update::APP_VERSION()}, {"latest", "9.1.0"}}),
         QMessageBox::Question},
        {decision("force"), true,
         qtr("update.confirm_force", {{"current", update::APP_VERSION()}, {"latest", "9.1.0"}}), QMessageBox::Question},
        {decision("prompt"), false,
         qtr("update.no_auto_install", {{"current", update::APP_VERSION()}, {"latest", "9.1.0"}}),
         QMessageBox::Information},
    };
    for (const Case& c : cases) {
        update::_set_installer_launch_supported_for_tests(c.supported);
        update_dialog_services().check_async = [d = c.decision](auto cb) { std::thread([cb, d] { cb(d); }).detach(); };
        QString text;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        when_modal<QMessageBox>([&](QMessageBox* box) {
            text = box->text();
            icon = box->icon();
            if (auto* no = box->button(QMessageBox::No)) no->click();
            else box->accept();
        });
        int finished = 0;
        run_manual_update_check(nullptr, [&] { ++finished; });
        // A second check while the first runs only finishes.
        int second = 0;
        run_manual_update_check(nullptr, [&] { ++second; });
        EXPECT_EQ(second, 1);
        ASSERT_TRUE(QTest::qWaitFor([&] { return finished == 1; }, 5000)) << c.text.toStdString();
        EXPECT_EQ(text, c.text);
        EXPECT_EQ(icon, c.icon);
    }
    // The server's version is shown as written, never read as markup.
    UpdateDecision marked = decision("prompt");
    marked.manifest->version = "<img src=\"/dev/zero\">9.2";
    update::_set_installer_launch_supported_for_tests(true);
    update_dialog_services().check_async = [marked](auto cb) { std::thread([cb, marked] { cb(marked); }).detach(); };
    Qt::TextFormat format = Qt::AutoText;
    QString shown;
    when_modal<QMessageBox>([&](QMessageBox* box) {
        format = box->textFormat();
        shown = box->text();
        box->button(QMessageBox::No)->click();
    });
    int done = 0;
    run_manual_update_check(nullptr, [&] { ++done; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return done == 1; }, 5000));
    EXPECT_EQ(format, Qt::PlainText);
    EXPECT_TRUE(shown.contains("<img src=\"/dev/zero\">9.2"));
    EXPECT_TRUE(launched.empty());
}

// The real check in a build without an update server: it asks nobody and
// the manual check reports it as a check that found nothing.
TEST_F(Fixture, ManualCheckWithoutAnUpdateServerReportsAFailedCheck) {
    update::_set_update_base_url_for_tests("");
    test::LogCapture logs;
    QString text;
    when_modal<QMessageBox>([&](QMessageBox* box) {
        text = box->text();
        box->accept();
    });
    int finished = 0;
    run_manual_update_check(nullptr, [&] { ++finished; });
    const bool done = QTest::qWaitFor([&] { return finished == 1; }, 5000);
    update::_set_update_base_url_for_tests(std::nullopt);
    ASSERT_TRUE(done);
    EXPECT_EQ(text, qtr("update.check_failed"));
    EXPECT_EQ(logs.texts("zephra.updater"),
              std::vector<std::string>{"updates are not checked: no update server is set"});
}

}  // namespace
}  // namespace zephra::ui
