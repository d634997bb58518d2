#pragma once

// The screenshot of an outside task shows how the task left the screen: the
// chat's notice of its error, its answer or "Stopped.", not the thinking row
// that was on show when the turn ended. The window layer makes the task's
// record wait for that (mcp_after_repaint, app/chat/mcp_task_run.h).

namespace zephra::ui {

// Installs the wait: past the chat column's scroll to a new row, then every
// window on show is laid out and painted at once, then the screenshot is
// taken. Called once by the program's start-up.
void install_task_screenshot_wait();

}  // namespace zephra::ui
