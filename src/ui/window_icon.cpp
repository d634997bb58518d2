#include "ui/window_icon.h"

#include <QApplication>
#include <QWidget>

namespace zephra::ui {

QIcon window_icon_for(QWidget* parent) {
    const QIcon app = QApplication::windowIcon();
    if (!app.isNull()) return app;
    if (parent && !parent->windowIcon().isNull()) return parent->windowIcon();
    return {};
}

}  // namespace zephra::ui
