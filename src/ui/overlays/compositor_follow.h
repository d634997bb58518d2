#pragma once

// A floating window that follows whether a compositing manager runs.
#include <QRegion>
#include <QWidget>

#include "app/platform/compositing.h"

namespace zephra::ui {

// With a compositing manager `window` shows translucent, its mask cleared;
// without one `cut` masks it to what it paints solid. `translucent` keeps
// what was last seen: nothing happens while neither the desktop nor the
// mask has changed.
template <class Cut>
void follow_compositor(QWidget& window, bool& translucent, Cut&& cut) {
    const bool composed = platform::compositing_active();
    if (composed == translucent && (composed || !window.mask().isEmpty())) return;
    translucent = composed;
    if (composed)
        window.clearMask();
    else
        cut();
    window.update();
}

}  // namespace zephra::ui
