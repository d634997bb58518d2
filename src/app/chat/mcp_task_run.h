#pragma once

// A task handed in through the MCP server runs as an ordinary chat turn; this
// watches that turn's worker and writes the task's result record when the
// turn ends (final answer, error, or stop), with a screenshot of the screen
// as it was left: taken once the window shows the turn's end.

#include "app/mcp/bridge.h"

#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <string>

namespace zephra {

class ChatWorker;

// The user record's content: context, a blank line and the task when the
// context is not blank, else the task alone.
std::string mcp_task_user_content(const std::string& task, const std::string& context);
// "MCP: " and the task with white space runs collapsed, cut to 30 characters
// plus "…" when longer.
std::string mcp_task_title(const std::string& task);

// Base64 PNG of the primary screen at the given model-space size ("" on
// failure; nothing without a GUI application).
std::string mcp_screen_png(int width, int height);
// What a task's screenshot is taken with; mcp_screen_png unless a test
// replaced it.
std::function<std::string(int, int)>& mcp_screenshot_source();

// Runs `then` on the GUI thread once the screen shows what the chat drew in
// the current pass of the event loop (a turn's end: its notice, its answer,
// the thinking row gone). The default lets the events queued so far run
// first; the window layer installs one that waits until its windows have
// repainted. Without an application object `then` runs at once.
std::function<void(std::function<void()> then)>& mcp_after_repaint();

// Watches `worker` (it becomes the worker's child) and finishes `slot`:
// "completed" on the final answer, "failed" with the message on an error,
// "partial" with "Task was cancelled" on a cancellation, also when the turn
// is stopped in a way that drops the worker's signals. The first end wins;
// its record goes out after the screenshot (mcp_after_repaint), so the
// slot is answered a moment later, also when the worker is gone by then.
class McpTaskWatch final : public QObject {
    Q_OBJECT
public:
    McpTaskWatch(ChatWorker* worker, mcp::TaskSlotPtr slot);
    ~McpTaskWatch() override;

    void finish(const std::string& status, const std::optional<std::string>& error);

private:
    mcp::TaskSlotPtr slot_;
    std::string summary_;
    bool finishing_ = false;  // an end was taken; its record is on its way
    std::chrono::steady_clock::time_point started_;
};

// The record of a task whose worker could not be started.
Json mcp_worker_failed_record();

}  // namespace zephra
