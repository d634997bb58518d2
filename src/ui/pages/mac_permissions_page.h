#pragma once

// The macOS permission page: lists screen recording, accessibility and input
// monitoring with their status and a button each, re-checks every 2 s, and
// proceeds when all are granted or the user chooses to go on. When screen
// recording was granted while the page was open, capture works only after a
// restart, so the page then only offers to quit.

#include <QFrame>
#include <QLabel>
#include <QWidget>

#include <functional>
#include <map>
#include <string>
#include <vector>

class QPushButton;
class QTimer;
class QVBoxLayout;

namespace zephra::ui {

// The permissions of the page, in table order, plus the microphone (which
// never brings the page up).
inline const std::vector<std::string> PAGE_PERMISSIONS = {"screen_recording", "accessibility", "input_monitoring"};
inline const std::vector<std::string> ALL_PERMISSIONS = {"screen_recording", "accessibility", "input_monitoring",
                                                         "microphone"};

// The platform's answers (status texts "granted", "denied", "unknown") and
// its two ways of asking the user; tests replace them.
struct PermissionServices {
    std::function<std::string(const std::string&)> status;
    std::function<void(const std::string&)> request;
    std::function<void(const std::string&)> open_settings;
    std::function<bool()> is_macos;
};
PermissionServices& permission_services();

class _StatusBadge final : public QLabel {
    Q_OBJECT
public:
    explicit _StatusBadge(QWidget* parent = nullptr);
    void set_status(const std::string& status);
};

class _PermissionRow final : public QFrame {
    Q_OBJECT
public:
    _PermissionRow(std::string permission, QWidget* parent = nullptr);
    std::string refresh();
    const std::string permission;
    _StatusBadge* badge = nullptr;
    QPushButton* action_btn = nullptr;
};

class MacPermissionsPage final : public QWidget {
    Q_OBJECT
public:
    explicit MacPermissionsPage(QWidget* parent = nullptr);
    static bool needs_to_show();

    void refresh_all();
    bool restart_required() const { return restart_required_; }
    const std::vector<_PermissionRow*>& rows() const { return rows_; }
    QPushButton* recheck_btn = nullptr;
    QPushButton* later_btn = nullptr;
    QPushButton* quit_btn = nullptr;

signals:
    void proceed();

private:
    QWidget* _build_card();
    void _build_header(QVBoxLayout* col, QWidget* card);
    void _build_rows(QVBoxLayout* col, QWidget* card);
    void _build_buttons(QVBoxLayout* col, QWidget* card);
    void _build_restart_box(QVBoxLayout* col, QWidget* card);
    void _center_card(QWidget* card);
    void _start_watching();
    void _enter_restart_required_state();

    std::vector<_PermissionRow*> rows_;
    std::map<std::string, std::string> initial_;
    bool restart_required_ = false;
    QTimer* timer_ = nullptr;
    QWidget* restart_box_ = nullptr;
};

}  // namespace zephra::ui
