#pragma once

// The shared look of every window: one global style sheet applied to the
// whole application at start-up, and the sheets of the popup menus. Widgets
// pick their rules up through their object names.

#include <QString>

namespace zephra::ui {

// The global sheet (QApplication::setStyleSheet at start-up).
extern const QString STYLESHEET;
// Default look of popup menus.
extern const QString CONTEXT_MENU_QSS;
// The tighter account menu and its submenus.
extern const QString SETTINGS_MENU_QSS;
// CONTEXT_MENU_QSS with 20 px icons (the input bar's attach menu).
extern const QString ATTACH_MENU_QSS;
// The task/teach mode menu: CONTEXT_MENU_QSS without the disabled-item and
// separator rules.
extern const QString MODE_MENU_QSS;

}  // namespace zephra::ui
