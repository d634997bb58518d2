#include "app/agents/providers/base.h"

#include "app/utils/json_text.h"

namespace zephra::agents::providers {

std::string_view to_string(StreamEventKind kind) {
    switch (kind) {
        case StreamEventKind::TEXT_DELTA: return "TEXT_DELTA";
        case StreamEventKind::TOOL_USE_START: return "TOOL_USE_START";
        case StreamEventKind::TOOL_USE_INPUT: return "TOOL_USE_INPUT";
        case StreamEventKind::TOOL_USE_DONE: return "TOOL_USE_DONE";
        case StreamEventKind::TOOL_PROGRESS: return "TOOL_PROGRESS";
        case StreamEventKind::TOOL_RESULT: return "TOOL_RESULT";
        case StreamEventKind::FINAL: return "FINAL";
        case StreamEventKind::ERROR: return "ERROR";
        case StreamEventKind::DESK_CONTROL_ACTIVE: return "DESK_CONTROL_ACTIVE";
        case StreamEventKind::DESK_CONTROL_INACTIVE: return "DESK_CONTROL_INACTIVE";
        case StreamEventKind::MOUSE_ACTION_ACTIVE: return "MOUSE_ACTION_ACTIVE";
        case StreamEventKind::MOUSE_ACTION_INACTIVE: return "MOUSE_ACTION_INACTIVE";
    }
    return "UNKNOWN";
}

std::string StreamEvent::text() const {
    if (data.is_null()) return {};
    if (data.is_string()) return data.get<std::string>();
    return utils::dump_text(data);
}

}  // namespace zephra::agents::providers
