#pragma once

// Key sequences of three macOS Window-menu entries. On macOS the toolkit
// maps Meta to Control and Ctrl to Command, so these read Control+Command+F,
// Control+Command+C and Command+F there.

#include <QKeySequence>

namespace zephra::platform::pane_shortcuts {

struct WindowMenuShortcuts {
    QKeySequence fill;
    QKeySequence center;
    QKeySequence enter_full_screen;
};

// The same three sequences on every system and at every call.
WindowMenuShortcuts window_menu_shortcuts();

}  // namespace zephra::platform::pane_shortcuts
