#pragma once

// The sign-in page: starts the browser sign-in on its own thread, shows that
// it waits, offers to copy the sign-in link, and reports success.

#include <QObject>
#include <QPointer>
#include <QWidget>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace zephra::ui {

// Runs one browser sign-in on the daemon thread "browser-login" and reports
// its (ok, payload) through `finished`, queued to the GUI thread.
class _LoginWorker final : public QObject {
    Q_OBJECT
public:
    explicit _LoginWorker(QObject* parent = nullptr);
    void start();
    bool alive() const;
    // Waits up to `seconds` for the thread; true when it has ended.
    bool wait(double seconds) const;

signals:
    void finished(bool ok, const QString& payload);

private:
    struct State {
        mutable std::mutex m;
        mutable std::condition_variable cv;
        bool started = false;
        bool ended = false;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The sign-in call the worker makes (blocking); tests replace it.
std::function<std::pair<bool, std::string>()>& browser_login_call();

// Build settings sign-in needs that this build lacks, by their setting names.
std::vector<std::string> missing_sign_in_settings();

class LoginPage final : public QWidget {
    Q_OBJECT
public:
    explicit LoginPage(QWidget* parent = nullptr);
    ~LoginPage() override;

    void stop_login(double wait_s = 5.0);
    bool busy() const { return busy_; }
    // The busy look while the saved sign-in is restored at start-up.
    void show_restoring(bool restoring) { _set_busy(restoring); }

    QPushButton* login_btn = nullptr;
    QPushButton* copy_btn = nullptr;
    QLabel* error_lbl = nullptr;
    QLabel* hint_lbl = nullptr;
    QLabel* waiting_lbl = nullptr;

signals:
    void logged_in();

protected:
    void closeEvent(QCloseEvent* e) override;

private:
    QWidget* _build_card();
    void _build_header(QVBoxLayout* col, QWidget* card);
    void _build_actions(QVBoxLayout* col, QWidget* card);
    void _center_card(QWidget* card);
    void _check_configuration();
    void _start_login_async();
    void _on_finished(bool ok, const QString& payload);
    void _set_busy(bool busy);
    void _show_error(const QString& message);
    void _copy_link();

    QPointer<_LoginWorker> worker_;
    bool busy_ = false;
    bool configured_ = true;
};

}  // namespace zephra::ui
