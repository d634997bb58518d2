#pragma once

// Qt's own texts in the interface language: the standard buttons of message
// boxes and input dialogs ("OK", "Cancel"), the text fields' context menus
// and the like come from Qt's translation catalog, not from ours.

class QCoreApplication;

namespace zephra::ui {

// Installs Qt's catalog for the active interface language on `app` and
// switches it with every language change (English needs none). A second
// call for the same application does nothing. GUI thread.
void install_qt_translations(QCoreApplication& app);

}  // namespace zephra::ui
