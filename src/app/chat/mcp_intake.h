#pragma once

// Where the MCP bridge's tasks arrive on the GUI thread. The main window
// connects the bridge to the intake once and tells it which chat session
// runs tasks while an application view exists; each task then runs as a
// turn of that session, and no widget stands between the bridge and the
// agent. Without a session the task is refused at once with a failed record.

#include "app/mcp/bridge.h"

#include <QObject>
#include <QPointer>
#include <QString>

namespace zephra {

class ChatSession;

class McpTaskIntake final : public QObject {
    Q_OBJECT
public:
    // The session that runs tasks (null: none, tasks are refused).
    void set_session(ChatSession* session);
    ChatSession* session() const { return session_.data(); }
    // Connects the process-wide bridge to this intake (once; repeated calls
    // add nothing).
    void connect_bridge();

    // The bridge's slot: refuses without a session ("Not logged in. ..."
    // when no user is signed in, else "App UI not ready. ..."), otherwise
    // hands the task to the session.
    void _on_mcp_task(const QString& task, const QString& context, zephra::mcp::TaskSlotPtr slot);

private:
    QPointer<ChatSession> session_;
};

// The process-wide intake, made on first use (on the GUI thread).
McpTaskIntake& mcp_task_intake();

}  // namespace zephra
