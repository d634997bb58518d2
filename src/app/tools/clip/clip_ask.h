#pragma once

// clip_ask_tool: the chat agents ask a free-form question about one recording.
// The tool finds the recording's directory, loads its processed record, runs
// a ClipAskRunner on it and answers with the runner's answer; every QAEvent
// of the runner goes to the call's progress sink unchanged, so the chat shows
// the sub-conversation in the tool call's detail panel.

#include "app/tools/base.h"

#include <memory>
#include <optional>
#include <string>

namespace zephra::agents::providers {
class Provider;
}

namespace zephra::tools {

inline constexpr const char* TOOL_NAME = "clip_ask_tool";
inline constexpr double CLIP_ASK_TIMEOUT = 600.0;

// The folder recordings are looked up in instead of the user's recordings
// folder, read at every lookup; nullopt (the default) means the user's.
std::optional<std::string> recordings_dir_override();
void set_recordings_dir_override(std::optional<std::string> dir);

// The directory of recording `rec_id` ("00046" or "rec_00046", trimmed)
// inside `base`, else inside the override, else in the recorder's
// recordings root.
// Nothing is tested here: see valid_rec_id.
std::string resolve_rec_dir(const std::string& rec_id, const std::optional<std::string>& base = std::nullopt);

// The bare id when `rec_id` (trimmed) is decimal digits after at most one
// leading "rec_"; nullopt for anything else ("rec_../x", "rec_rec_1", "").
std::optional<std::string> valid_rec_id(const std::string& rec_id);

class ClipAskTool final : public ToolBase {
public:
    std::string name() const override { return TOOL_NAME; }
    std::string description() const override;
    std::optional<double> timeout() const override { return CLIP_ASK_TIMEOUT; }
    Json input_schema() const override;
    ToolResult execute(const Json& input_data, SharedToolState* shared_state = nullptr) override;

    // The provider every runner of this tool uses; null (the default): each
    // runner makes its own for the configured task model.
    static std::shared_ptr<agents::providers::Provider> default_provider();
    static void set_default_provider(std::shared_ptr<agents::providers::Provider> provider);
};

}  // namespace zephra::tools
