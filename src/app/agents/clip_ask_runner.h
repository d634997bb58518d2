#pragma once

// Linking a finished screen recording to the agents: the context note put in
// front of a user message that carries a recording.

#include <string>
#include <string_view>

namespace zephra::agents {

// The note naming the recording (a leading "rec_" dropped from the trimmed
// id), its length when known (> 0 seconds), how to ask clip_ask_tool about
// it, its summary (or that it has none) and its operation description when
// there is one. Lines joined by "\n", none at the end.
std::string build_recording_attachment_message(std::string_view rec_id, std::string_view summary,
                                               std::string_view operation_description = "",
                                               double duration = 0.0);

}  // namespace zephra::agents
