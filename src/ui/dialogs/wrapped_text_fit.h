#pragma once

// Keeps a window's word-wrapped text whole. Qt gives a window whose layout
// trades width for height (word-wrapped labels) no minimum height, and sizes
// it first to at most two thirds of the screen's height; on a small screen,
// or once a label's text grows while the window shows, the labels are
// squeezed and their last lines cut. After this call the window is always at
// least as tall as its layout needs at its width (within the screen's free
// area), grows when its text does, and shrinks back to fit when the text
// gets shorter again, unless the user made it taller.

class QWidget;

namespace zephra::ui {

void keep_wrapped_text_whole(QWidget* window);

}  // namespace zephra::ui
