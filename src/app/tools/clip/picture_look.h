#pragma once

// picture_look: the keyframe viewer of the recording question runner. The
// model names a keyframe ("#f_3"); the image itself cannot travel in a tool
// result, so the tool appends a caption and the image block to the caller's
// attached-blocks buffer and answers that the image follows in the next user
// message.

#include "app/tools/base.h"

#include <map>
#include <string>

namespace zephra::tools {

class PictureLookTool final : public ToolBase {
public:
    std::string name() const override { return "picture_look"; }
    std::string description() const override;
    Json input_schema() const override;
    ToolResult execute(const Json& input_data, SharedToolState* shared_state = nullptr) override;
};

// The first 8 keyframe ids of `refs` in numeric order, ", "-joined, with
// ", … (<count> total)" when there are more.
std::string keyframe_preview(const std::map<std::string, std::string>& refs);

}  // namespace zephra::tools
