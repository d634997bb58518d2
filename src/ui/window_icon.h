#pragma once

#include <QIcon>

class QWidget;

namespace zephra::ui {

// The icon a dialog shows: the application's window icon, else the
// parent's; a null icon when neither has one.
QIcon window_icon_for(QWidget* parent);

}  // namespace zephra::ui
