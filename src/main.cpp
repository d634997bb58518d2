#include <QApplication>

#include "app/ui/main_window.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Zephra"));

    zephra::ui::MainWindow window;
    window.show();
    return app.exec();
}
