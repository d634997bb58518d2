#include <QApplication>

#include "ui/main_window.h"
#include "app/utils/heap_tuning.h"

int main(int argc, char** argv) {
    zephra::utils::keep_large_buffers_in_heap();
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Zephra"));

    zephra::ui::MainWindow window;
    window.show();
    return app.exec();
}
