#pragma once

// The user-facing side of auto-update: the start-up prompt (optional or
// forced), the manual check's message boxes and the one download dialog,
// whose download runs on a worker thread. Diagnostics go to the logging
// category "zephra.updater.ui".

#include <QDialog>
#include <QObject>
#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "app/update/updater.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QThread;

namespace zephra::ui {

// "?" for a negative size; B, KB, MB, GB (one decimal from KB on).
QString _fmt_bytes(std::int64_t n);

// The updater calls the dialogs make; tests replace them.
struct UpdateDialogServices {
    std::function<void(std::function<void(const update::UpdateDecision&)>)> check_async = update::check_async;
    std::function<std::string(const update::Manifest&, const update::ProgressFn&)> download =
        [](const update::Manifest& m, const update::ProgressFn& p) { return update::download(m, p); };
    std::function<void(const std::string&)> launch = update::launch_installer_and_exit;
};
UpdateDialogServices& update_dialog_services();

// Start-up flow: asks (or insists) and downloads; GUI thread.
void show_update_flow(const update::UpdateDecision& decision, QWidget* parent = nullptr);
// The check-for-updates command; returns at once, `on_finished` runs once
// on the GUI thread when everything it started is over.
void run_manual_update_check(QWidget* parent = nullptr, std::function<void()> on_finished = {});
// Puts the two entry points behind the window's update seams.
void install_update_dialogs();

class UpdatePromptDialog final : public QDialog {
    Q_OBJECT
public:
    UpdatePromptDialog(const update::UpdateDecision& decision, QWidget* parent = nullptr);
    // "update", "today" or "skip".
    const QString& choice() const { return choice_; }
    QPushButton* skip_btn = nullptr;
    QPushButton* today_btn = nullptr;
    QPushButton* update_btn = nullptr;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    QString choice_ = QStringLiteral("today");
    bool chosen_ = false;
};

class ForceUpdateDialog final : public QDialog {
    Q_OBJECT
public:
    ForceUpdateDialog(const update::UpdateDecision& decision, QWidget* parent = nullptr);
    // "update" or "quit".
    const QString& choice() const { return choice_; }
    QPushButton* quit_btn = nullptr;
    QPushButton* update_btn = nullptr;

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    QString choice_ = QStringLiteral("quit");
};

// Runs one download on its own thread and reports through queued signals.
class _DownloadWorker final : public QObject {
    Q_OBJECT
public:
    explicit _DownloadWorker(update::Manifest manifest) : manifest_(std::move(manifest)) {}
    void request_cancel() { cancel_.store(true); }
    void run();

signals:
    void progress(qint64 downloaded, qint64 total);
    void done(const QString& installer_path);
    void failed(const QString& message);
    void cancelled();

private:
    update::Manifest manifest_;
    std::atomic<bool> cancel_{false};
};

class DownloadProgressDialog final : public QDialog {
    Q_OBJECT
public:
    DownloadProgressDialog(const update::UpdateDecision& decision, bool force_mode, QWidget* parent = nullptr);
    ~DownloadProgressDialog() override;

    QLabel* status_label = nullptr;
    QProgressBar* bar = nullptr;
    QLabel* detail_label = nullptr;
    QPushButton* cancel_btn = nullptr;
    QPushButton* retry_btn = nullptr;
    bool downloading() const { return worker_ != nullptr; }

    void reject() override;

protected:
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void _start();
    void _stop_thread();
    void _on_progress(qint64 downloaded, qint64 total);
    void _on_done(const QString& path);
    void _on_failed(const QString& message);
    void _on_cancel_clicked();
    void _set_range();

    update::Manifest manifest_;
    bool force_mode_ = false;
    std::int64_t known_total_ = 0;
    int shift_ = 0;  // the bar counts in units of 2^shift bytes (it holds int only)
    QThread* thread_ = nullptr;
    _DownloadWorker* worker_ = nullptr;
};

// Shows the download dialog modally (or raises the one already open).
void _run_update_download(const update::UpdateDecision& decision, QWidget* parent,
                          std::optional<bool> force_mode = std::nullopt);
// The visible download dialog, if any.
DownloadProgressDialog* _active_download_dialog();

}  // namespace zephra::ui
