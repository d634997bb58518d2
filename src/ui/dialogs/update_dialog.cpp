#include "ui/dialogs/update_dialog.h"

#include <QApplication>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLoggingCategory>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>

#include <climits>

#include "app/data/upgrade_choices.h"
#include "app/i18n/i18n.h"
#include "ui/dialogs/wrapped_text_fit.h"
#include "ui/ui_services.h"

namespace zephra::ui {

namespace {

Q_LOGGING_CATEGORY(update_ui_log, "zephra.updater.ui")

const char kPurple[] =
    "QPushButton { background: #6c5ce7; color: #fff; padding: 6px 18px; border-radius: 6px; }"
    "QPushButton:hover { background: #5a4cd4; }";

bool g_manual_check_active = false;
QPointer<DownloadProgressDialog> g_active_download;

QString qs(const std::string& s) { return QString::fromStdString(s); }

void style_dialog(QDialog* d, QVBoxLayout* layout, int min_width) {
    d->setModal(true);
    d->setMinimumWidth(min_width);
    layout->setContentsMargins(20, 18, 20, 14);
    layout->setSpacing(12);
}

QPushButton* purple_button(const QString& text, QWidget* parent) {
    auto* b = new QPushButton(text, parent);
    b->setStyleSheet(QString::fromLatin1(kPurple));
    b->setDefault(true);
    b->setAutoDefault(true);
    return b;
}

// A message box that shows its text as written: it may hold the server's words.
QMessageBox::StandardButton plain_message(QWidget* parent, QMessageBox::Icon icon, const QString& title,
                                          const QString& text, QMessageBox::StandardButtons buttons = QMessageBox::Ok,
                                          QMessageBox::StandardButton default_button = QMessageBox::NoButton) {
    QMessageBox box(icon, title, text, buttons, parent);
    box.setTextFormat(Qt::PlainText);
    if (default_button != QMessageBox::NoButton) box.setDefaultButton(default_button);
    return static_cast<QMessageBox::StandardButton>(box.exec());
}

QLabel* heading(const QString& text, QWidget* parent, const char* color = nullptr) {
    auto* l = new QLabel(text, parent);
    l->setTextFormat(Qt::PlainText);  // holds the version the server names
    QString css = QStringLiteral("font-weight: bold; font-size: 15px;");
    if (color) css += QStringLiteral(" color: %1;").arg(QString::fromLatin1(color));
    l->setStyleSheet(css);
    return l;
}

// Through the event loop, so the about-to-quit handler runs. exit(), which
// no window can hold up (newer Qt lets quit() ask every window to close
// first, and the main window only hides itself while there is a tray).
void quit_application() { QCoreApplication::exit(0); }

}  // namespace

QString _fmt_bytes(std::int64_t n) {
    if (n < 0) return QStringLiteral("?");
    static const char* units[] = {"B", "KB", "MB", "GB"};
    double v = static_cast<double>(n);
    int unit = 0;
    while (v >= 1024.0 && unit < 3) {
        v /= 1024.0;
        ++unit;
    }
    if (unit == 0) return QStringLiteral("%1 B").arg(n);
    return QStringLiteral("%1 %2").arg(v, 0, 'f', 1).arg(QString::fromLatin1(units[unit]));
}

UpdateDialogServices& update_dialog_services() {
    static UpdateDialogServices s;
    return s;
}

// ---- prompts ------------------------------------------------------------------

UpdatePromptDialog::UpdatePromptDialog(const update::UpdateDecision& decision, QWidget* parent) : QDialog(parent) {
    const QString latest = decision.manifest ? qs(decision.manifest->latest_version()) : QString();
    setWindowTitle(QStringLiteral("有可用的新版本"));
    auto* layout = new QVBoxLayout(this);
    style_dialog(this, layout, 480);
    layout->addWidget(heading(QStringLiteral("新版本 ") + latest, this));
    auto* current = new QLabel(QStringLiteral("当前版本：") + qs(update::APP_VERSION()), this);
    current->setStyleSheet(QStringLiteral("color: #888;"));
    layout->addWidget(current);
    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    row->addStretch(1);
    skip_btn = new QPushButton(QStringLiteral("跳过此版本"), this);
    today_btn = new QPushButton(QStringLiteral("今天不再问"), this);
    update_btn = purple_button(QStringLiteral("立即更新"), this);
    skip_btn->setAutoDefault(false);
    today_btn->setAutoDefault(false);
    for (auto [btn, value] : {std::pair{skip_btn, "skip"}, {today_btn, "today"}, {update_btn, "update"}}) {
        row->addWidget(btn);
        const QString v = QString::fromLatin1(value);
        connect(btn, &QPushButton::clicked, this, [this, v] {
            choice_ = v;
            chosen_ = true;
            accept();
        });
    }
    layout->addLayout(row);
}

void UpdatePromptDialog::closeEvent(QCloseEvent* event) {
    if (!chosen_) qCInfo(update_ui_log, "update prompt dismissed via window close \u2192 declined today");
    QDialog::closeEvent(event);
}

ForceUpdateDialog::ForceUpdateDialog(const update::UpdateDecision& decision, QWidget* parent) : QDialog(parent) {
    const QString latest = decision.manifest ? qs(decision.manifest->latest_version()) : QString();
    setWindowTitle(QStringLiteral("必须更新才能继续使用"));
    setWindowFlags((windowFlags() | Qt::CustomizeWindowHint | Qt::WindowTitleHint) &
                   ~(Qt::WindowCloseButtonHint | Qt::WindowContextHelpButtonHint));
    auto* layout = new QVBoxLayout(this);
    style_dialog(this, layout, 480);
    layout->addWidget(heading(QStringLiteral("当前版本 ") + qs(update::APP_VERSION()) + QStringLiteral(" 已不再支持"),
                              this, "#dc2626"));
    auto* body = new QLabel(QStringLiteral("请更新到 <b>") + latest.toHtmlEscaped() +
                                QStringLiteral("</b> 才能继续使用 Zephra。"),
                            this);
    body->setTextFormat(Qt::RichText);
    body->setWordWrap(true);
    layout->addWidget(body);
    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    row->addStretch(1);
    quit_btn = new QPushButton(QStringLiteral("退出软件"), this);
    quit_btn->setAutoDefault(false);
    update_btn = purple_button(QStringLiteral("立即更新"), this);
    row->addWidget(quit_btn);
    row->addWidget(update_btn);
    connect(quit_btn, &QPushButton::clicked, this, [this] {
        choice_ = QStringLiteral("quit");
        accept();
    });
    connect(update_btn, &QPushButton::clicked, this, [this] {
        choice_ = QStringLiteral("update");
        accept();
    });
    layout->addLayout(row);
}

void ForceUpdateDialog::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

// ---- download -----------------------------------------------------------------

void _DownloadWorker::run() {
    try {
        const std::string path = update_dialog_services().download(manifest_, [this](std::int64_t d, std::int64_t t) {
            emit progress(d, t);
            return !cancel_.load();
        });
        emit done(qs(path));
    } catch (const update::DownloadCancelled&) {
        emit cancelled();
    } catch (const update::DownloadError& e) {
        emit failed(QString::fromUtf8(e.what()));
    } catch (const std::exception& e) {
        qCCritical(update_ui_log, "download crashed: %s", e.what());
        emit failed(QStringLiteral("unexpected error: ") + QString::fromUtf8(e.what()));
    }
}

DownloadProgressDialog::DownloadProgressDialog(const update::UpdateDecision& decision, bool force_mode,
                                               QWidget* parent)
    : QDialog(parent), manifest_(decision.manifest.value_or(update::Manifest{})), force_mode_(force_mode) {
    setWindowTitle(QStringLiteral("正在下载更新"));
    if (force_mode_)
        setWindowFlags((windowFlags() | Qt::CustomizeWindowHint | Qt::WindowTitleHint) &
                       ~(Qt::WindowCloseButtonHint | Qt::WindowContextHelpButtonHint));
    auto* layout = new QVBoxLayout(this);
    style_dialog(this, layout, 420);
    status_label = new QLabel(QStringLiteral("准备下载 Zephra ") + qs(manifest_.version) + QStringLiteral(" …"), this);
    // A failure's message can be long (an address, a path): it wraps, and
    // the dialog grows to show it whole.
    status_label->setWordWrap(true);
    bar = new QProgressBar(this);
    bar->setTextVisible(false);
    detail_label = new QLabel(this);
    detail_label->setStyleSheet(QStringLiteral("color: #888; font-size: 12px;"));
    layout->addWidget(status_label);
    layout->addWidget(bar);
    layout->addWidget(detail_label);
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    cancel_btn = new QPushButton(QStringLiteral("取消"), this);
    cancel_btn->setEnabled(!force_mode_);
    cancel_btn->setAutoDefault(false);
    retry_btn = new QPushButton(QStringLiteral("重试"), this);
    retry_btn->setAutoDefault(false);
    retry_btn->hide();
    row->addWidget(cancel_btn);
    row->addWidget(retry_btn);
    layout->addLayout(row);
    connect(cancel_btn, &QPushButton::clicked, this, &DownloadProgressDialog::_on_cancel_clicked);
    connect(retry_btn, &QPushButton::clicked, this, &DownloadProgressDialog::_start);
    keep_wrapped_text_whole(this);
    _start();
}

DownloadProgressDialog::~DownloadProgressDialog() {
    if (worker_) worker_->request_cancel();
    _stop_thread();
}

void DownloadProgressDialog::_set_range() {
    shift_ = 0;
    if (known_total_ > 0) {
        while ((known_total_ >> shift_) > INT_MAX) ++shift_;
        bar->setRange(0, static_cast<int>(known_total_ >> shift_));
    } else {
        bar->setRange(0, 0);
    }
}

void DownloadProgressDialog::_start() {
    retry_btn->hide();
    if (!force_mode_) cancel_btn->setEnabled(true);
    status_label->setText(QStringLiteral("正在下载 Zephra ") + qs(manifest_.version) + QStringLiteral(" …"));
    known_total_ = manifest_.size_bytes;
    _set_range();
    bar->setValue(0);
    detail_label->clear();

    thread_ = new QThread(this);
    worker_ = new _DownloadWorker(manifest_);
    worker_->moveToThread(thread_);
    connect(thread_, &QThread::started, worker_, &_DownloadWorker::run);
    connect(worker_, &_DownloadWorker::progress, this, &DownloadProgressDialog::_on_progress, Qt::QueuedConnection);
    connect(worker_, &_DownloadWorker::done, this, &DownloadProgressDialog::_on_done, Qt::QueuedConnection);
    connect(worker_, &_DownloadWorker::failed, this, &DownloadProgressDialog::_on_failed, Qt::QueuedConnection);
    connect(worker_, &_DownloadWorker::cancelled, this, [this] {
        _stop_thread();
        QDialog::reject();
    }, Qt::QueuedConnection);
    thread_->start();
}

void DownloadProgressDialog::_stop_thread() {
    if (!thread_) return;
    QThread* thread = thread_;
    _DownloadWorker* worker = worker_;
    thread_ = nullptr;
    worker_ = nullptr;
    worker->disconnect(this);
    thread->quit();
    if (thread->wait(3000)) {
        delete worker;
        delete thread;
        return;
    }
    // A stalled read outlasts the wait: the thread is left to end on its own
    // and cleans up after itself; it is never destroyed while running.
    qCInfo(update_ui_log, "download thread still running after 3 s; leaving it to finish");
    thread->setParent(nullptr);
    QObject::connect(thread, &QThread::finished, thread, [thread, worker] {
        delete worker;
        thread->deleteLater();
    });
}

void DownloadProgressDialog::_on_progress(qint64 downloaded, qint64 total) {
    if (total > 0 && total != known_total_) {
        known_total_ = total;
        _set_range();
    }
    if (known_total_ > 0) {
        bar->setValue(static_cast<int>(std::min<qint64>(downloaded, known_total_) >> shift_));
        detail_label->setText(_fmt_bytes(downloaded) + QStringLiteral(" / ") + _fmt_bytes(known_total_));
    } else {
        detail_label->setText(_fmt_bytes(downloaded));
    }
}

void DownloadProgressDialog::_on_done(const QString& path) {
    _stop_thread();
    status_label->setText(QStringLiteral("下载完成，正在启动安装程序…"));
    cancel_btn->setEnabled(false);
    QPointer<DownloadProgressDialog> self(this);
    QTimer::singleShot(200, this, [self, path] {
        if (!self) return;
        QString error;
        try {
            update_dialog_services().launch(path.toStdString());
            // Still here: nothing was launched on this system.
            error = QStringLiteral("this system cannot start installers");
        } catch (const std::exception& e) {
            qCCritical(update_ui_log, "failed to launch installer: %s", e.what());
            error = QString::fromUtf8(e.what());
        }
        if (!self) return;
        plain_message(self, QMessageBox::Critical, QStringLiteral("启动安装程序失败"),
                      QStringLiteral("无法启动安装程序：") + error + QStringLiteral("\n\n你可以手动从这里运行：\n") + path);
        if (self) self->QDialog::reject();
    });
}

void DownloadProgressDialog::_on_failed(const QString& message) {
    _stop_thread();
    status_label->setText(QStringLiteral("下载失败：") + message);
    // Nothing is downloading any more: a bar without a known total stops
    // its busy animation and stands empty.
    if (bar->maximum() == 0) {
        bar->setRange(0, 1);
        bar->setValue(0);
    }
    cancel_btn->setEnabled(true);
    cancel_btn->setText(force_mode_ ? QStringLiteral("退出软件") : QStringLiteral("关闭"));
    retry_btn->show();
}

void DownloadProgressDialog::_on_cancel_clicked() {
    if (force_mode_ && retry_btn->isVisible()) {
        quit_application();
        return;
    }
    if (worker_) {
        worker_->request_cancel();
        return;
    }
    QDialog::reject();
}

void DownloadProgressDialog::reject() {
    // Escape: the cancel button's action outside force mode, nothing in it.
    if (!force_mode_ && cancel_btn->isEnabled()) _on_cancel_clicked();
}

void DownloadProgressDialog::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        event->accept();
        reject();
        return;
    }
    QDialog::keyPressEvent(event);
}

void DownloadProgressDialog::closeEvent(QCloseEvent* event) {
    if (worker_) worker_->request_cancel();
    _stop_thread();
    if (g_active_download == this) g_active_download = nullptr;
    event->accept();
    QDialog::done(QDialog::Rejected);
}

DownloadProgressDialog* _active_download_dialog() {
    if (g_active_download && !g_active_download->isVisible()) g_active_download = nullptr;
    return g_active_download.data();
}

void _run_update_download(const update::UpdateDecision& decision, QWidget* parent, std::optional<bool> force_mode) {
    if (!decision.manifest) return;
    if (DownloadProgressDialog* open = _active_download_dialog()) {
        qCInfo(update_ui_log, "update download already in progress \u2014 raising existing dialog");
        open->raise();
        open->activateWindow();
        return;
    }
    const bool force = force_mode.value_or(decision.action == "force");
    {
        DownloadProgressDialog dialog(decision, force, parent);
        g_active_download = &dialog;
        dialog.exec();
        g_active_download = nullptr;
    }
    if (decision.action == "force") quit_application();
}

// ---- entry points -------------------------------------------------------------

void show_update_flow(const update::UpdateDecision& decision, QWidget* parent) {
    if (decision.action == "none" || !decision.manifest) return;
    const std::string& version = decision.manifest->latest_version();
    qCInfo(update_ui_log, "showing update flow: action=%s", decision.action.c_str());
    if (!update::installer_launch_supported()) {
        qCInfo(update_ui_log, "update %s available, but installers cannot be launched on this system; not prompting",
               version.c_str());
        return;
    }
    if (!update::should_prompt(decision)) {
        qCInfo(update_ui_log, "update %s suppressed (skip/today)", version.c_str());
        return;
    }
    if (decision.action == "force") {
        ForceUpdateDialog dialog(decision, parent);
        dialog.exec();
        if (dialog.choice() != QStringLiteral("update")) {
            qCInfo(update_ui_log, "user declined forced update \u2014 quitting");
            quit_application();
            return;
        }
    } else {
        UpdatePromptDialog dialog(decision, parent);
        dialog.exec();
        const QString choice = dialog.choice();
        if (choice == QStringLiteral("today")) {
            upgrade_choices::mark_declined_today(version);
            return;
        }
        if (choice == QStringLiteral("skip")) {
            upgrade_choices::mark_skipped(version);
            return;
        }
        if (choice != QStringLiteral("update")) return;
    }
    _run_update_download(decision, parent);
}

static void present_manual_result(const update::UpdateDecision& decision, QWidget* parent) {
    const std::string& current = update::APP_VERSION();
    qCInfo(update_ui_log, "manual update check: action=%s current=%s", decision.action.c_str(), current.c_str());
    const QString title = qtr("update.check_title");
    if (!decision.manifest) {
        QMessageBox::warning(parent, title, qtr("update.check_failed"));
        return;
    }
    if (decision.action == "none") {
        QMessageBox::information(parent, title, qtr("update.already_latest", {{"version", current}}));
        return;
    }
    const std::string& latest = decision.manifest->latest_version();
    if (!update::installer_launch_supported()) {
        plain_message(parent, QMessageBox::Information, title,
                      qtr("update.no_auto_install", {{"current", current}, {"latest", latest}}));
        return;
    }
    const QString text = qtr(decision.action == "force" ? "update.confirm_force" : "update.confirm",
                             {{"current", current}, {"latest", latest}});
    if (plain_message(parent, QMessageBox::Question, title, text, QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes) ==
        QMessageBox::Yes)
        _run_update_download(decision, parent);
}

void run_manual_update_check(QWidget* parent, std::function<void()> on_finished) {
    if (g_manual_check_active || _active_download_dialog()) {
        qCInfo(update_ui_log, "manual update check ignored: check or download already active");
        if (on_finished) on_finished();
        return;
    }
    g_manual_check_active = true;
    // Lives on the GUI thread until the result has been presented; the
    // check thread only posts to it.
    auto* handover = new QObject;
    QPointer<QWidget> owner(parent);
    qCInfo(update_ui_log, "manual update check started");
    update_dialog_services().check_async([handover, owner, on_finished](const update::UpdateDecision& decision) {
        QMetaObject::invokeMethod(
            handover,
            [handover, owner, on_finished, decision] {
                present_manual_result(decision, owner.data());
                g_manual_check_active = false;
                handover->deleteLater();
                if (on_finished) on_finished();
            },
            Qt::QueuedConnection);
    });
}

void install_update_dialogs() {
    manual_update_check() = [](QWidget* parent, std::function<void()> done) {
        run_manual_update_check(parent, std::move(done));
    };
    startup_update_check() = [](QWidget* window) {
        // Parented to the window, which lives as long as the program.
        auto* bridge = new QObject(window);
        QPointer<QWidget> owner(window);
        update_dialog_services().check_async([bridge, owner](const update::UpdateDecision& decision) {
            QMetaObject::invokeMethod(
                bridge,
                [bridge, owner, decision] {
                    bridge->deleteLater();
                    show_update_flow(decision, owner.data());
                },
                Qt::QueuedConnection);
        });
    };
}

}  // namespace zephra::ui
