#pragma once

// The never-shown window through which the clipboard code brings the
// toolkit's idea of the X server time up to date before it claims the
// clipboard (app/platform/clipboard_paste.h). install_time_stamp_window()
// hands it over at start-up; the window is made at its first use.

namespace zephra::ui {

void install_time_stamp_window();

}  // namespace zephra::ui
