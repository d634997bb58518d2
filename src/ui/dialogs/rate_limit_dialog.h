#pragma once

// Shown when a turn fails with the back end's usage-quota message; offers a
// way to contact customer service.

#include <QDialog>

class QPushButton;

namespace zephra::ui {

class RateLimitDialog final : public QDialog {
    Q_OBJECT
public:
    explicit RateLimitDialog(QWidget* parent = nullptr);
    QPushButton* contact_btn = nullptr;
    QPushButton* ok_btn = nullptr;
};

// Runs the dialog modally; the contact button closes it first and opens the
// support poster on the next turn of the event loop.
void show_rate_limit_dialog(QWidget* parent = nullptr);

}  // namespace zephra::ui
