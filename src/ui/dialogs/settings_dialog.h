#pragma once

// Interface language, task model, the two advanced switches and a manual
// update check; changes apply only on OK, in a fixed order.

#include <QDialog>

class QCheckBox;
class QComboBox;
class QPushButton;

namespace zephra::ui {

class SettingsDialog final : public QDialog {
    Q_OBJECT
public:
    explicit SettingsDialog(QWidget* parent = nullptr);

    QComboBox* language_box = nullptr;
    QComboBox* model_box = nullptr;
    QPushButton* update_btn = nullptr;
    QCheckBox* streamer_box = nullptr;
    QCheckBox* markdown_box = nullptr;
    QPushButton* ok_btn = nullptr;
    QPushButton* cancel_btn = nullptr;

    void accept() override;

private:
    void _check_updates();
    bool _update_check_running = false;
};

}  // namespace zephra::ui
