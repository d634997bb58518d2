#pragma once

// The click marker's window: a small red square with a white ring, always on
// top, transparent for input, gone after its time; on macOS a panel that
// does not make this application active. The GUI agent decides where and
// when (app/agents/uitars/operators/overlay.h); install_click_markers() hands
// it this window at start-up.

namespace zephra::ui {

void install_click_markers();

}  // namespace zephra::ui
