#pragma once

#include <QMainWindow>

namespace zephra::ui {

// The one main window of the program. It grows into the sign-in, permission
// and chat pages; for now it is the empty frame the program starts with.
class MainWindow final : public QMainWindow {
    Q_OBJECT
public:
    explicit MainWindow(QWidget* parent = nullptr);
};

}  // namespace zephra::ui
