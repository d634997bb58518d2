#include "ui/main_window.h"

namespace zephra::ui {

MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent) {
    setWindowTitle(QStringLiteral("Zephra"));
    resize(1100, 760);
}

}  // namespace zephra::ui
