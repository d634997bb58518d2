#include "app/chat/mcp_intake.h"

#include "app/account/auth.h"
#include "app/chat/chat_session.h"

namespace zephra {

void McpTaskIntake::set_session(ChatSession* session) { session_ = session; }

void McpTaskIntake::connect_bridge() { mcp::bridge().connect_main_window(this, &McpTaskIntake::_on_mcp_task); }

void McpTaskIntake::_on_mcp_task(const QString& task, const QString& context, mcp::TaskSlotPtr slot) {
    if (!session_ || !session_->store()) {
        slot->finish(mcp::_error_result(auth::is_logged_in()
                                            ? "App UI not ready. Please wait for Zephra to finish loading."
                                            : "Not logged in. Please open Zephra, log in, then retry the task."));
        return;
    }
    session_->run_mcp_task(task, context, std::move(slot));
}

McpTaskIntake& mcp_task_intake() {
    static McpTaskIntake* intake = new McpTaskIntake;
    return *intake;
}

}  // namespace zephra
