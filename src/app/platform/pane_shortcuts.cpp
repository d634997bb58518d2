#include "app/platform/pane_shortcuts.h"

namespace zephra::platform::pane_shortcuts {

WindowMenuShortcuts window_menu_shortcuts() {
    return {QKeySequence(QStringLiteral("Meta+Ctrl+F")), QKeySequence(QStringLiteral("Meta+Ctrl+C")),
            QKeySequence(QStringLiteral("Ctrl+F"))};
}

}  // namespace zephra::platform::pane_shortcuts
